#pragma once

// Every Dazodavu type's tests and field as one row of a table, and the functions that run a row
// on a value: apply_relocation and apply_relocations both build on them, so the rules live here.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quarlin/error.hpp"
#include "quarlin/export.h"

namespace quarlin::detail {

// A type's tests and the field it writes. The tests, in their order: the value's `value_align`
// bits are clear; the value is not below the base; with `exact`, the bits the scaling drops are
// clear; the scaled working value is at most `max`; the field lies inside the image.
struct FieldRule {
    // The kind's name in RelocationKind; empty for a rejected number.
    std::string_view name;
    // A rejected number has a row too, so that a table lookup needs no branch.
    bool known = false;
    // A single byte's offset test rides on its value test and reports the value.
    bool offset_reports_value = false;
    // The run relocation spreads its 16 bits over two ranges of the word.
    bool run = false;
    // The scaling must divide exactly; otherwise its remainder is dropped (type 9).
    bool exact = false;
    // Bytes from the offset that must lie inside the image; none for type 0, which never looks.
    std::uint8_t width = 0;
    std::uint8_t shift = 0;
    // All ones where the image base is subtracted (types 6 and 9), else zero.
    std::uint32_t base_mask = 0;
    std::uint64_t value_align = 0;
    std::uint64_t max = ~std::uint64_t{0};
    // Bits of the little-endian 8 bytes at the offset that keep their value.
    std::uint64_t keep = ~std::uint64_t{0};
};

inline constexpr std::uint64_t above_word = 0xFFFF'FFFF'0000'0000;
inline constexpr std::uint64_t above_half = 0xFFFF'FFFF'FFFF'0000;

constexpr std::uint64_t low_bits(unsigned count) noexcept {
    return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

// A half-word holding the working value / 2^shift, taken from the base when `base_mask` is set.
constexpr FieldRule half(std::string_view name, std::uint8_t shift, std::uint32_t base_mask = 0) {
    return {.name = name,
            .known = true,
            .exact = true,
            .width = 2,
            .shift = shift,
            .base_mask = base_mask,
            .max = 0xFFFF,
            .keep = above_half};
}

// The low `bits` bits of a word, holding the value / 2^shift.
constexpr FieldRule low_field(std::string_view name, std::uint8_t bits, std::uint8_t shift) {
    return {.name = name,
            .known = true,
            .exact = true,
            .width = 4,
            .shift = shift,
            .max = low_bits(bits),
            .keep = ~low_bits(bits)};
}

inline constexpr std::uint32_t run_field_mask = 0x000F'0FFF;

// Indexed by the type number, with every number above 17 folded onto the last row.
inline constexpr std::size_t rule_count = 19;
inline constexpr std::array<FieldRule, rule_count> rules = [] {
    std::array<FieldRule, rule_count> table{};
    table[0] = {.name = "None", .known = true};
    table[1] = {.name = "Abs8",
                .known = true,
                .offset_reports_value = true,
                .width = 1,
                .max = 0xFF,
                .keep = 0xFFFF'FFFF'FFFF'FF00};
    table[2] = half("Abs16", 0);
    table[3] = low_field("Field20", 20, 0);
    table[4] = {.name = "Abs32", .known = true, .width = 4, .max = 0xFFFF'FFFF, .keep = above_word};
    table[5] = {.name = "Abs64", .known = true, .width = 8, .keep = 0};
    table[6] = half("ImageRel16Scaled4", 2, 0xFFFF'FFFF);
    table[7] = low_field("Field18Scaled4", 18, 2);
    table[8] = low_field("Field19Scaled4", 19, 2);
    // Alignment is tested on the absolute value; the difference's low bits are dropped.
    table[9] = {.name = "Run",
                .known = true,
                .run = true,
                .width = 4,
                .shift = 2,
                .base_mask = 0xFFFF'FFFF,
                .value_align = 0b11,
                .max = 0xFFFF,
                .keep = above_word | ~std::uint64_t{run_field_mask}};
    table[14] = half("Abs16Scaled8", 3);
    table[15] = half("Abs16Scaled16", 4);
    table[16] = half("Abs16Scaled32", 5);
    table[17] = low_field("Field21", 21, 0);
    return table;
}();

// The batch's vector test passes look a type's row up among 16, one permute over two vectors, and
// row 15 is the one that no entry passes: so at most 15 types are accepted.
inline constexpr std::size_t most_accepted_types = 15;
static_assert(
    [] {
        std::size_t accepted = 0;
        for (const FieldRule& rule : rules) accepted += rule.known;
        return accepted <= most_accepted_types;
    }(),
    "a 16th accepted type: the vector test passes look rows up among 16 and row 15 means fails; "
    "widen look_up in src/batch_tests_avx512.hpp (and write_column in batch_writers_avx512.hpp) "
    "to 32 rows, then raise most_accepted_types");

// The row of a type number in `rules` and in any table laid out like it.
constexpr std::size_t rule_index(std::uint32_t relocation) noexcept {
    return relocation < rule_count ? relocation : rule_count - 1;
}

constexpr const FieldRule& rule_of(std::uint32_t relocation) noexcept {
    return rules[rule_index(relocation)];
}

// The row of a kind, for code compiled for that kind alone. A kind with no row of its own would
// share one that passes every test and writes nothing, so it does not compile.
template <auto Kind>
constexpr const FieldRule& rule_for() noexcept {
    constexpr std::size_t type = std::size_t(Kind);
    static_assert(type < rule_count - 1 && rules[type < rule_count - 1 ? type : 0].known,
                  "a RelocationKind without a row in rules: give it one in "
                  "quarlin/detail/relocation_rules.hpp (raising rule_count past its number)");
    return rules[type < rule_count - 1 ? type : 0];
}

// The value tests after the alignment of the value itself fold into one: the difference from the
// base, rotated right by `rotation` so that the bits an exact scaling must drop land on top, is at
// most `limit`. Every limit is a run of low ones, so that is one mask test on the difference.
constexpr unsigned rotation(const FieldRule& rule) noexcept {
    return rule.exact ? rule.shift : 0;
}
constexpr std::uint64_t limit(const FieldRule& rule) noexcept {
    return rule.exact ? rule.max : rule.max << rule.shift | low_bits(rule.shift);
}
// The bits of the difference from the base that a value which fits leaves clear.
constexpr std::uint64_t stray_bits(const FieldRule& rule) noexcept {
    return std::rotl(~limit(rule), int(rotation(rule)));
}

// Why the one comparison makes the same tests.
constexpr bool folds_soundly(const FieldRule& rule) noexcept {
    // A rotated-in bit, or a remainder bit below an inexact scaling, exceeds the limit...
    const bool rotation_sound = rotation(rule) == 0 || rule.max >> (64 - rotation(rule)) == 0;
    const bool shift_sound = rule.exact || (rule.max << rule.shift) >> rule.shift == rule.max;
    // ...and a value below a base of at most 32 bits wraps the difference so far up that even
    // rotated it exceeds the limit.
    constexpr std::uint64_t least_wrapped = 0xFFFF'FFFF'0000'0001;
    const bool below_base_fails =
        rule.base_mask == 0 || least_wrapped >> rotation(rule) > limit(rule);
    // ...and "at most the limit" is "no bit above it".
    const bool limit_is_mask = (limit(rule) & (limit(rule) + 1)) == 0;
    // The value's own alignment is tested on the difference's low bits, which the subtraction
    // keeps apart from the others when the alignment is a run of low ones.
    const bool align_apart = (rule.value_align & (rule.value_align + 1)) == 0 &&
                             (stray_bits(rule) & rule.value_align) == 0;
    return rotation_sound && shift_sound && below_base_fails && limit_is_mask && align_apart;
}
static_assert([] {
    for (const FieldRule& rule : rules)
        if (!folds_soundly(rule)) return false;
    return true;
}());

// The run relocation's 16-bit quantity: bits 0-11 stay, bits 12-15 move up to 16-19.
constexpr std::uint64_t encode_run(std::uint64_t units) noexcept {
    return (units & 0xF000) << 4 | (units & 0x0FFF);
}

// Bits 16-19 of a run field back down to bits 12-15 of its quantity.
constexpr std::uint64_t decode_run(std::uint64_t bits) noexcept {
    return (bits >> 4 & 0xF000) | (bits & 0x0FFF);
}

// The value that a field whose little-endian bytes at the offset hold `bytes` stands for: the
// inverse of the tests and field_bits. Where the value's own alignment is tested but the scaling
// drops its remainder (the run relocation), the field stands for the one aligned value among those
// it could have come from, whatever the base's low bits.
constexpr std::uint64_t field_value(const FieldRule& rule, std::uint32_t image_base,
                                    std::uint64_t bytes) noexcept {
    const std::uint64_t content = bytes & ~rule.keep;
    const std::uint64_t units = rule.run ? decode_run(content) : content;
    const std::uint64_t lowest = (units << rule.shift) + (image_base & rule.base_mask);
    return (lowest + rule.value_align) & ~rule.value_align;
}

// A known type's rule in the form the fast paths run: the value tests folded into one masked
// comparison. Worked out at compile time; only the image base comes with the call.
struct FoldedRule {
    // Bits of the difference from the base that the value tests look at.
    std::uint64_t tested;
    std::uint64_t value_align;
    // Bits of the little-endian 8 bytes at the offset that keep their value.
    std::uint64_t keep;
    std::uint32_t base_mask;
    std::uint8_t shift;
    bool run;
};

constexpr FoldedRule fold(const FieldRule& rule) noexcept {
    return {.tested = stray_bits(rule) | rule.value_align,
            .value_align = rule.value_align,
            .keep = rule.keep,
            .base_mask = rule.base_mask,
            .shift = rule.shift,
            .run = rule.run};
}

// What the tested bits of the difference from `base` hold when the value fits: zero, but for the
// alignment bits, where an aligned value minus `base` leaves the low bits of minus `base`.
constexpr std::uint64_t fitting_bits(const FoldedRule& rule, std::uint64_t base) noexcept {
    return (0 - base) & rule.value_align;
}

// All the value tests at once and without a branch: with the rule known at compile time, a mask
// against an immediate and one comparison, few instructions, so that more of a caller's loop fits
// in the processor's window when the fields wait on memory.
constexpr bool fits(const FoldedRule& rule, std::uint32_t image_base,
                    std::uint64_t value) noexcept {
    const std::uint64_t base = image_base & rule.base_mask;
    return ((value - base) & rule.tested) == fitting_bits(rule, base);
}

// The bits of the field for a value that fits, in place in the little-endian bytes at the offset.
constexpr std::uint64_t field_bits(const FoldedRule& rule, std::uint32_t image_base,
                                   std::uint64_t value) noexcept {
    const std::uint64_t scaled = (value - (image_base & rule.base_mask)) >> rule.shift;
    const std::uint64_t spread = rule.run ? ~std::uint64_t{0} : 0;
    return scaled ^ ((encode_run(scaled) ^ scaled) & spread);
}

// A field's every content reads back as a value that passes the tests and writes the same bits.
constexpr bool reads_back(const FieldRule& rule) noexcept {
    constexpr std::uint64_t patterns[] = {0, ~std::uint64_t{0}, 0x5555'5555'5555'5555,
                                          0xAAAA'AAAA'AAAA'AAAA};
    constexpr std::uint32_t bases[] = {0, 1, 2, 3, 0x4C000, 0xFFFF'FFFF};
    for (const std::uint64_t pattern : patterns) {
        for (const std::uint32_t base : bases) {
            const std::uint64_t content = pattern & ~rule.keep;
            const std::uint64_t value = field_value(rule, base, content);
            if (!fits(fold(rule), base, value) || field_bits(fold(rule), base, value) != content)
                return false;
        }
    }
    return true;
}
static_assert([] {
    for (const FieldRule& rule : rules)
        if (rule.known && rule.width != 0 && !reads_back(rule)) return false;
    return true;
}());

// One past the largest offset at which `width` (at least 1) bytes lie inside an image of `size`
// bytes, 0 where none do: one comparison tests an offset. A select rather than a branch, so that a
// caller's loop works it out once, before the loop (GCC splits the std::max spelling back into
// two tests of the offset).
constexpr std::size_t offset_end(std::size_t width, std::size_t size) noexcept {
    return (size > width - 1 ? size : width - 1) - (width - 1);
}

// The field's bytes lie inside an image of `size` bytes; a field of no bytes is never tested.
constexpr bool field_inside(const FieldRule& rule, std::size_t size, std::size_t offset) noexcept {
    return rule.width == 0 || offset < offset_end(rule.width, size);
}

// The tests again, one by one in their order: success, or the failure of the first that fails
// with the working value it examined. Out of line, since only a failing call needs the message.
[[gnu::cold, gnu::noinline]] QUARLIN_API Result<void> tests_in_order(std::size_t image_size,
                                                                     std::size_t offset,
                                                                     std::uint32_t relocation,
                                                                     std::uint64_t value,
                                                                     std::uint32_t image_base);

}  // namespace quarlin::detail
