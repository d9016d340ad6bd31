// Failure messages of expect_ok and expect_eq, and the rendering of values inside them.

#include <array>
#include <charconv>
#include <string>

#include "running/unmet.hpp"
#include "unitcheck/unitcheck.hpp"

namespace unitcheck::detail {
namespace {

// Gives "file:line:column: ", ready for the message to follow. The casts pick an overload of
// `decimal`: the position's own integer type would convert equally well to all three, and the call
// would be ambiguous.
std::string place(std::source_location where) {
    return std::string(where.file_name()) + ':' + decimal(std::uintmax_t(where.line())) + ':' +
           decimal(std::uintmax_t(where.column())) + ": ";
}

template <class T>
std::string to_text(T value) {
    // Large enough for a 64-bit integer or the shortest form of a double, so the conversion's
    // error code is not consulted.
    std::array<char, 64> buffer{};
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
    return std::string(buffer.data(), end);
}

}  // namespace

std::string decimal(std::intmax_t value) {
    return to_text(value);
}
std::string decimal(std::uintmax_t value) {
    return to_text(value);
}
std::string decimal(double value) {
    return to_text(value);
}

std::string quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters; as unsigned they reach the last branch, which leaves UTF-8 text unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            // Two hex digits, high half first: byte 0x1b becomes \x1b.
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + '"';
}

void fail_error(const std::string& error, std::source_location where) {
    // Throwing leaves the check's body at once; the runner catches it and moves the message into
    // the outcome.
    throw Unmet{place(where) + "an error came back where success was required\n  error: " + error};
}

void fail_unequal(const std::string& obtained, const std::string& expected,
                  std::source_location where) {
    throw Unmet{place(where) + "the values differ\n  obtained: " + obtained +
                "\n  expected: " + expected};
}

}  // namespace unitcheck::detail
