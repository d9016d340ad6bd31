// Unicode property lookups by binary search over the generated range tables.
#include "unicode.hpp"

#include <algorithm>
#include <span>

namespace quarlin::detail {
namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "unicode_tables.inc"

constexpr char32_t max_code_point = 0x10ffff;

bool contains(std::span<const CodePointRange> ranges, char32_t code_point) {
    // The first range that does not end before the code point is the only one that can hold it.
    const auto range = std::ranges::lower_bound(ranges, code_point, {}, &CodePointRange::last);
    return range != ranges.end() && range->first <= code_point;
}

// The ASCII fast paths below hold only while the tables agree with them.
static_assert(grapheme_extend_ranges[0].first >= 0x80);
static_assert(not_printable_ranges[0].first == 0x00 && not_printable_ranges[0].last == 0x1f);
static_assert(not_printable_ranges[1].first == 0x7f);

}  // namespace

bool is_grapheme_extend(char32_t code_point) noexcept {
    if (code_point < 0x80) return false;
    return contains(grapheme_extend_ranges, code_point);
}

bool is_printable(char32_t code_point) noexcept {
    if (code_point < 0x80) return code_point >= 0x20 && code_point != 0x7f;
    if (code_point > max_code_point) return false;
    return !contains(not_printable_ranges, code_point);
}

}  // namespace quarlin::detail
