#pragma once

// Strict readers for what the machine-readable reports must be: one flat JSON object a line,
// and a well-formed XML 1.0 document.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace unitcheck::testing {

// A JSON scalar: a decoded string, or the text of a number, true, false or null.
struct JsonScalar {
    bool is_string;
    std::string text;
};
using JsonObject = std::map<std::string, JsonScalar, std::less<>>;

// The object that is all of `line`, whose values are scalars; nullopt unless it is valid JSON.
std::optional<JsonObject> parse_json_object(std::string_view line);

// Why `document` is not well-formed XML, or nullopt when it is (no DTD, comments or CDATA).
std::optional<std::string> xml_problem(std::string_view document);

}  // namespace unitcheck::testing
