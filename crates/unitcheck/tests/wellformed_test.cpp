// The readers the end-to-end tests trust must themselves refuse what is broken.

#include "wellformed.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace unitcheck::testing {
namespace {

// Covers one object that must parse with its values decoded, then a list of lines that must each
// be refused.
TEST(Wellformed, JsonObjects) {
    const auto parsed =
        parse_json_object(R"( {"a":"x\"\u00e4\ud83d\ude00\n","n":-1.5e3,"t":true} )");
    ASSERT_TRUE(parsed.has_value());
    // The escape for U+00E4 becomes two bytes, and the surrogate pair becomes one four-byte
    // character, U+1F600.
    EXPECT_EQ(parsed->at("a").text, "x\"\xc3\xa4\xf0\x9f\x98\x80\n");
    EXPECT_EQ(parsed->at("n").text, "-1.5e3");
    EXPECT_FALSE(parsed->at("n").is_string);
    // Raw literals pass their backslashes on to the reader, so `\x41` arrives as an escape JSON
    // lacks; the `\xff` entry is an ordinary literal and holds the byte itself.
    const std::vector<std::string_view> broken = {
        "",
        "{",
        R"({"a":1,})",
        R"({"a":01})",
        R"({"a":1.})",
        R"({"a":"raw
newline"})",
        R"({"a":"\x41"})",
        R"({"a":"\ud800"})",
        "{\"a\":\"\xff\"}",
        R"({"a":1} x)",
        R"({"a":1,"a":2})",
        R"({"a":[1]})",
        R"({"a":nul})",
        R"({a:1})",
    };
    for (const std::string_view line : broken) EXPECT_FALSE(parse_json_object(line)) << line;
}

TEST(Wellformed, XmlDocuments) {
    // The line breaks after the declaration and after `</a>` lie outside the root, where white
    // space is allowed.
    EXPECT_EQ(xml_problem(R"(<?xml version="1.0"?>
<a x="1" y='&lt;&#13;'><b/>text &amp; more<c>&quot;</c></a>
)"),
              std::nullopt);
    // `<a x="1"x="2"/>` lacks the space between attributes; the next entry has it and fails for
    // the repeated name.
    const std::vector<std::string_view> broken = {
        "",
        "<a>",
        "<a></b>",
        "<a/><b/>",
        "text<a/>",
        "<a x=1/>",
        "<a x=\"<\"/>",
        "<a x=\"1\"x=\"2\"/>",
        "<a x=\"1\" x=\"2\"/>",
        "<a>&nbsp;</a>",
        "<a>&amp</a>",
        "<a>\x01</a>",
        "<a>\xff</a>",
        "<a><</a>",
    };
    for (const std::string_view document : broken)
        EXPECT_NE(xml_problem(document), std::nullopt) << document;
}

}  // namespace
}  // namespace unitcheck::testing
