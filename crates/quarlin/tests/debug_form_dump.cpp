// Prints the debug form of a one-character Tool error for every Unicode scalar value, one line
// each in code point order, for tools/unicode/verify.mjs to compare with the Unicode data.
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>

#include "quarlin/error.hpp"

namespace {

std::string utf8(char32_t code_point) {
    std::string out;
    if (code_point < 0x80) {
        out += char(code_point);
    } else if (code_point < 0x800) {
        out += char(0xc0 | (code_point >> 6));
        out += char(0x80 | (code_point & 0x3f));
    } else if (code_point < 0x10000) {
        out += char(0xe0 | (code_point >> 12));
        out += char(0x80 | ((code_point >> 6) & 0x3f));
        out += char(0x80 | (code_point & 0x3f));
    } else {
        out += char(0xf0 | (code_point >> 18));
        out += char(0x80 | ((code_point >> 12) & 0x3f));
        out += char(0x80 | ((code_point >> 6) & 0x3f));
        out += char(0x80 | (code_point & 0x3f));
    }
    return out;
}

}  // namespace

int main() {
    std::ostringstream lines;
    for (char32_t code_point = 0; code_point <= 0x10ffff; ++code_point) {
        if (code_point >= 0xd800 && code_point <= 0xdfff) continue;
        lines << quarlin::ElfError::tool(utf8(code_point)) << '\n';
    }
    if (!lines) return 1;
    const std::string text = std::move(lines).str();
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                   std::fflush(stdout) == 0
               ? 0
               : 1;
}
