/*
 * Turns arbitrary bytes into text that JSON and XML documents can hold. The escapers and
 * valid_utf8 walk their input by calling decode_utf8 at the front and then dropping the bytes it
 * reports. A length of 0 on non-empty input marks a bad byte: the escapers write U+FFFD for that
 * one byte and resume at the next, while valid_utf8 gives up.
 */
#include "reports/escape.hpp"

#include <array>

namespace unitcheck {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char hex[] = "0123456789abcdef";

bool continuation(unsigned char byte) noexcept {
    return (byte & 0xC0) == 0x80;
}

}  // namespace

Decoded decode_utf8(std::string_view text) noexcept {
    if (text.empty()) return {0, 0};
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t code = 0;
    char32_t lowest = 0;
    // C0 and C1 could begin only overlong forms, so the range starts at C2. For C3 A9 the lead
    // leaves 0x03, and 0x03 << 6 | 0x29 gives 0xE9, which is above the lowest value allowed for
    // two bytes, 0x80.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, lowest = 0x10000;
    } else {
        return {0, 0};
    }
    // Checked before the loop, so that at(i) does not read past the end of a truncated sequence.
    if (text.size() < length) return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        if (!continuation(at(i))) return {0, 0};
        code = code << 6 | (at(i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (code < lowest || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return {0, 0};
    return {code, length};
}

bool valid_utf8(std::string_view text) noexcept {
    while (!text.empty()) {
        const std::size_t length = decode_utf8(text).length;
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string hex_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text) {
        // Without the cast, a byte of 0x80 or more would give a negative index where char is
        // signed. Byte 0xE9 comes out as "e9".
        out += hex[static_cast<unsigned char>(c) >> 4];
        out += hex[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const Decoded decoded = decode_utf8(text);
        if (decoded.length == 0) {
            out += replacement;
            // Dropping a single byte keeps a good character that follows: FF 41 becomes U+FFFD and
            // then A.
            text.remove_prefix(1);
            continue;
        }
        const char32_t c = decoded.code_point;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += text.substr(0, decoded.length);
        }
        text.remove_prefix(decoded.length);
    }
    return out + '"';
}

namespace {

// In an attribute, a parser turns raw TAB and LF into spaces; references keep them.
std::string xml_escaped(std::string_view text, bool attribute) {
    std::string out;
    while (!text.empty()) {
        const Decoded decoded = decode_utf8(text);
        const char32_t c = decoded.code_point;
        const bool allowed = decoded.length > 0 &&
                             (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') && c != 0xFFFE &&
                             c != 0xFFFF;
        if (!allowed) {
            out += replacement;
            // A well-formed character that XML refuses goes as a whole, so the three bytes of
            // U+FFFE give one U+FFFD. A byte that does not decode goes alone.
            text.remove_prefix(decoded.length > 0 ? decoded.length : 1);
            continue;
        }
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '\r':
                out += "&#13;";
                break;  // kept: a parser would turn a raw CR into LF
            case '\n':
                out += attribute ? "&#10;" : "\n";
                break;
            case '\t':
                out += attribute ? "&#9;" : "\t";
                break;
            default:
                out += text.substr(0, decoded.length);
        }
        text.remove_prefix(decoded.length);
    }
    return out;
}

}  // namespace

std::string xml_text(std::string_view text) {
    return xml_escaped(text, false);
}

std::string xml_attribute(std::string_view text) {
    return xml_escaped(text, true);
}

}  // namespace unitcheck
