#pragma once

// Text made safe for the machine-readable reports. Bytes that are not UTF-8 become U+FFFD, so
// that what a check printed never breaks the document around it.

#include <string>
#include <string_view>

namespace unitcheck {

// `text` as a JSON string literal, quotes included.
std::string json_string(std::string_view text);

// Whether `text` is valid UTF-8 throughout, and its bytes in hexadecimal, two digits a byte.
bool valid_utf8(std::string_view text) noexcept;
std::string hex_bytes(std::string_view text);

// `text` as XML 1.0 character data or attribute value: & < > " ' as entities, and characters
// that XML 1.0 cannot hold (control characters other than tab, LF, CR) as U+FFFD.
std::string xml_text(std::string_view text);

// `text` as an XML attribute value: as xml_text, and TAB and LF as references too, which
// attribute normalisation would otherwise turn into spaces.
std::string xml_attribute(std::string_view text);

// The code point of the UTF-8 sequence at the start of `text` and its length in bytes; length
// 0 when it starts with no valid sequence (or is empty).
struct Decoded {
    char32_t code_point;
    std::size_t length;
};
Decoded decode_utf8(std::string_view text) noexcept;

}  // namespace unitcheck
