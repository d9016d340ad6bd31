#pragma once

// The scalar tests of a whole list in one pass, the scalar kernel set's and the tail of the
// others': each entry's type looks up its tests in a table built for the call.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quarlin/relocation.hpp"

namespace quarlin::detail {

inline constexpr std::array<FoldedRule, rule_count> folded = [] {
    std::array<FoldedRule, rule_count> table{};
    for (std::size_t type = 0; type < rule_count; ++type) table[type] = fold(rules[type]);
    return table;
}();

// A type's tests with this call's image size and base worked into them, one cache line each:
// an entry passes when its masked offset is below `offset_end` and its value less `base` has none
// of the `tested` bits. `offset_end` is one past the largest offset at which the field lies inside
// the image: 0 where nothing passes (a rejected number, a field wider than the image), 1 for type
// 0, whose offset is masked to 0.
struct alignas(64) Check {
    std::size_t offset_mask;
    std::size_t offset_end;
    std::uint64_t base;
    std::uint64_t tested;
};
using Checks = std::array<Check, rule_count>;

// The base rounded up to the value's alignment: an aligned value less it has the bits above the
// alignment that it has less the base itself, and the value's own low bits below. Sound because
// folds_soundly holds every alignment to a run of low ones apart from the other tested bits.
constexpr std::uint64_t aligned_base(const FoldedRule& rule, std::uint64_t base) noexcept {
    return (base + rule.value_align) & ~rule.value_align;
}

inline Checks checks_for(std::size_t image_size, std::uint32_t image_base) noexcept {
    Checks checks;
    for (std::size_t type = 0; type < rule_count; ++type) {
        const FieldRule& rule = rules[type];
        const bool has_field = rule.width != 0;
        const std::size_t end = has_field ? offset_end(rule.width, image_size) : 1;
        checks[type] = {.offset_mask = has_field ? ~std::size_t{0} : 0,
                        .offset_end = rule.known ? end : 0,
                        .base = aligned_base(folded[type], image_base & folded[type].base_mask),
                        .tested = folded[type].tested};
    }
    return checks;
}

// Entries tested between two looks at the running verdict (the vector passes') or two looks at
// whether a list is still of one type (the scalar pass's): long enough that a look costs little,
// short enough that finding the failing one again costs little.
constexpr std::size_t block_size = 256;

// Whether `r` fails its tests: two branches, which every passing entry takes the same way (0.66 ns
// an entry on mixed lists in 64 KiB against 0.80 for sums of the failed tests without a branch,
// whose chains ran from each entry to the next).
inline bool fails(const Checks& checks, const Relocation& r) noexcept {
    const Check& check = checks[rule_index(r.type)];
    return (r.offset & check.offset_mask) >= check.offset_end ||
           ((r.value - check.base) & check.tested) != 0;
}

// Whether every entry of `block` passes.
inline bool all_pass(const Checks& checks, std::span<const Relocation> block) noexcept {
    for (const Relocation& r : block)
        if (fails(checks, r)) [[unlikely]]
            return false;
    return true;
}

// The index of the first entry that fails, or the list's size when none does. Four entries a
// step, each with its own branches: the loop's count and test once for four (0.54 ns an entry on
// mixed lists in 64 KiB against 0.63 one a step; eight a step took 0.71, the four verdicts or-ed
// into one branch 0.63).
inline std::size_t first_failing(const Checks& checks,
                                 std::span<const Relocation> relocations) noexcept {
    std::size_t at = 0;
    for (; at + 4 <= relocations.size(); at += 4) {
        if (fails(checks, relocations[at]) || fails(checks, relocations[at + 1]) ||
            fails(checks, relocations[at + 2]) || fails(checks, relocations[at + 3])) [[unlikely]]
            break;
    }
    while (at < relocations.size() && !fails(checks, relocations[at])) ++at;
    return at;
}

// Whether every entry of `block` is of type `Kind` and passes its tests, `check` being its row:
// with the type fixed nothing is looked up, and what does not depend on the call is compiled in
// (the tested bits; the base, where none is taken). The types and the values' differences are
// or-ed together and tested once, since or-ing keeps every bit that any of them has; the offsets
// take a branch, which a list of one type always takes the same way. Four entries a step, list in
// L2: 0.26-0.27 ns an entry for Abs32 and Field20, 0.23 for Abs64; two a step 0.26-0.48, as the
// loop fell in the lines; a branch a test 0.37-0.49; looked up 0.66.
template <RelocationKind Kind>
bool all_of_kind_pass(const Check& check, std::span<const Relocation> block) noexcept {
    constexpr FoldedRule rule = folded[std::size_t(Kind)];
    constexpr bool has_field = rules[std::size_t(Kind)].width != 0;
    constexpr auto type = std::uint32_t(Kind);
    // aligned_base of a base of 0 is 0.
    const std::uint64_t base = rule.base_mask == 0 ? 0 : check.base;
    const std::size_t end = check.offset_end;
    std::uint64_t values = 0, more_values = 0;
    std::uint32_t types = 0, more_types = 0;
    const Relocation* r = block.data();
    const Relocation* const fours_end = r + block.size() / 4 * 4;
    for (; r != fours_end; r += 4) {
        values |= (r[0].value - base) | (r[1].value - base);
        more_values |= (r[2].value - base) | (r[3].value - base);
        types |= (r[0].type ^ type) | (r[1].type ^ type);
        more_types |= (r[2].type ^ type) | (r[3].type ^ type);
        if (has_field && (r[0].offset >= end || r[1].offset >= end || r[2].offset >= end ||
                          r[3].offset >= end)) [[unlikely]]
            return false;
    }
    for (; r != block.data() + block.size(); ++r) {
        values |= r->value - base;
        types |= r->type ^ type;
        if (has_field && r->offset >= end) [[unlikely]]
            return false;
    }
    return ((values | more_values) & rule.tested) == 0 && (types | more_types) == 0;
}

// The scalar pass, trying first whether the list is of its first entry's type: while whole blocks
// are, they are tested so, and the pass looks types up from the first block that is not. A mixed
// list leaves after its first eight entries.
inline std::size_t first_failing_scalar(const Checks& checks,
                                        std::span<const Relocation> relocations) noexcept {
    constexpr std::size_t first_look = 8;
    std::size_t start = 0;
    if (relocations.size() >= first_look) {
        dispatch(
            relocations[0].type,
            [&]<RelocationKind Kind>() {
                const Check& check = checks[std::size_t(Kind)];
                if (!all_of_kind_pass<Kind>(check, relocations.first(first_look))) return;
                while (start < relocations.size()) {
                    const auto block = relocations.subspan(
                        start, std::min(block_size, relocations.size() - start));
                    if (!all_of_kind_pass<Kind>(check, block)) return;
                    start += block.size();
                }
            },
            [] {});
    }
    return start + first_failing(checks, relocations.subspan(start));
}

}  // namespace quarlin::detail
