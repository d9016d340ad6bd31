#pragma once

// The whole-list test pass of the AVX2 set (batch_kernels_avx2.hpp): eight entries a step, four
// in vectors and four by the scalar tests, so that the vector pipes and the loads share the work
// (either alone took longer, bench/README.md). With no gather and no 64-bit look-up among 16 in
// AVX2, each row's tests are rebuilt from bytes looked up by byte shuffles: the value's as two
// shift counts, the offset's and the base's as classes of a few 64-bit words of the call, looked
// up among four by a 32-bit permute. The same verdict as the scalar pass, entry by entry.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "batch_tests.hpp"
#include "batch_tests_avx512.hpp"
#include "batch_tests_one_type.hpp"
#include "batch_writers_avx2.hpp"
#include "quarlin/relocation.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarlin::detail {

#if defined(__x86_64__)

// Every tested mask is a run of high bits from `high` up and a run of low bits below `low`, so a
// difference passes when shifting it right by `high` and left by 64 - `low` leaves nothing (a
// shift by 64 or more leaves nothing in AVX2).
constexpr unsigned tested_high(std::uint64_t tested) noexcept {
    const std::uint64_t low_run = tested & ~(tested + 1);
    return unsigned(std::countr_zero(tested & ~low_run));
}
constexpr unsigned tested_low(std::uint64_t tested) noexcept {
    return unsigned(std::countr_one(tested));
}
static_assert(
    [] {
        for (const FoldedRule& rule : folded) {
            const unsigned high = tested_high(rule.tested), low = tested_low(rule.tested);
            if (rule.tested != (~low_bits(high) | low_bits(low))) return false;
        }
        return true;
    }(),
    "every tested mask is a run of high bits and a run of low bits");

// A field's width as one of four classes of the offset's end: 1, 2, 4 or 8 bytes.
inline constexpr std::array<std::size_t, 4> quad_widths = {1, 2, 4, 8};
constexpr unsigned width_class(std::size_t width) noexcept {
    return width == 8 ? 3 : width == 4 ? 2 : width == 2 ? 1 : 0;
}

// A rule of each width, whose row of the call's tests holds that width's end.
inline constexpr std::array<std::size_t, 4> width_rules = [] {
    std::array<std::size_t, 4> rule_of{};
    for (std::size_t rule = rule_count - 1; rule-- > 0;)
        if (rules[rule].known && rules[rule].width != 0)
            rule_of[width_class(rules[rule].width)] = rule;
    return rule_of;
}();
static_assert(
    [] {
        for (std::size_t k = 0; k < width_rules.size(); ++k)
            if (rules[width_rules[k]].width != quad_widths[k]) return false;
        return true;
    }(),
    "a rule of every width");

// The rules whose bases differ, as classes of the base: the first is every rule that takes none.
inline constexpr std::array<std::size_t, 4> base_rules = [] {
    std::array<std::size_t, 4> firsts{};
    std::size_t count = 1;
    for (std::size_t rule = 0; rule + 1 < rule_count; ++rule) {
        const FoldedRule& f = folded[rule];
        if (f.base_mask == 0) continue;
        bool seen = false;
        for (std::size_t k = 1; k < count; ++k)
            seen |= folded[firsts[k]].base_mask == f.base_mask &&
                    folded[firsts[k]].value_align == f.value_align;
        if (!seen && count < firsts.size()) firsts[count++] = rule;
    }
    return firsts;
}();

constexpr unsigned base_class(std::size_t rule) noexcept {
    const FoldedRule& f = folded[rule];
    for (unsigned k = 1; k < base_rules.size(); ++k)
        if (base_rules[k] != 0 && f.base_mask != 0 &&
            folded[base_rules[k]].base_mask == f.base_mask &&
            folded[base_rules[k]].value_align == f.value_align)
            return k;
    return 0;
}
static_assert(
    [] {
        for (std::size_t rule = 0; rule + 1 < rule_count; ++rule) {
            const FieldRule& r = rules[rule];
            if (!r.known) continue;
            if (r.width != 0 && quad_widths[width_class(r.width)] != r.width) return false;
            if (folded[rule].base_mask != 0 && base_class(rule) == 0) return false;
        }
        return true;
    }(),
    "every width is one of the four, and at most three bases differ from none");

// By row, duplicated for each half of a vector: the byte of the offset's and base's classes (the
// end's class times 2 in bits 1-2, the base's times 2 in bits 4-5, the row that fails in bit 7),
// and the two shift counts of the value's test.
template <typename Byte>
constexpr std::array<std::uint8_t, 32> row_bytes(Byte byte) noexcept {
    std::array<std::uint8_t, 32> table{};
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = byte(i % vector_row_count);
    return table;
}
inline constexpr std::uint8_t failing_bit = 0x80;
inline constexpr auto quad_class_bytes = row_bytes([](std::size_t row) {
    const std::size_t rule = row_rules[row];
    if (row == failing_row) return failing_bit;
    return std::uint8_t(width_class(rules[rule].width) << 1 | base_class(rule) << 4);
});
inline constexpr auto quad_high_bytes = row_bytes(
    [](std::size_t row) { return std::uint8_t(tested_high(folded[row_rules[row]].tested)); });
inline constexpr auto quad_low_bytes = row_bytes(
    [](std::size_t row) { return std::uint8_t(64 - tested_low(folded[row_rules[row]].tested)); });

// By type number, clamped to 31, the row: numbers 0-15, and 16-31 xor those 16 below them.
template <bool high>
inline constexpr std::array<std::uint8_t, 32> quad_row_table = [] {
    std::array<std::uint8_t, 32> table{};
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = std::uint8_t(vector_rows[i % 16] ^ (high ? vector_rows[16 + i % 16] : 0));
    return table;
}();

// The call's words that the classes name, with the top bit of each end flipped for a signed
// comparison.
struct QuadTests {
    __m256i ends, bases;
};

[[gnu::target("avx2")]] inline QuadTests quad_tests(const Checks& checks) noexcept {
    constexpr std::uint64_t top = std::uint64_t{1} << 63;
    std::array<std::uint64_t, 4> ends, bases;
    for (std::size_t k = 0; k < 4; ++k) {
        ends[k] = checks[width_rules[k]].offset_end ^ top;
        bases[k] = k == 0 || base_rules[k] == 0 ? 0 : checks[base_rules[k]].base;
    }
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ends.data())),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bases.data()))};
}

// What a block's steps leave: the value tests' stray bits, whether every offset is inside (all
// ones), and the class bytes or-ed (a failing row's bit).
struct QuadVerdict {
    __m256i stray, inside, classes;
};

[[gnu::target("avx2")]] inline void test_quad(const QuadTests& tests, QuadVerdict& verdict,
                                              const Relocation* four) noexcept {
    const auto* words = reinterpret_cast<const __m256i*>(four);
    const __m256i a = _mm256_loadu_si256(words), b = _mm256_loadu_si256(words + 1),
                  c = _mm256_loadu_si256(words + 2);
    const __m256i offset = quad_word<0>(a, b, c), value = quad_word<2>(a, b, c);
    // The type clamped to 31 in each lane's low byte, the padding's half cleared.
    const __m256i type = _mm256_min_epu32(quad_word<1>(a, b, c), _mm256_set1_epi64x(31));
    // Less 16 in the low byte, the other bytes' top bits set, so that they look up 0 in the second
    // table as in the first they look up type 0's row.
    const __m256i high_index = _mm256_set1_epi64x(std::int64_t(0x8080'8080'8080'8010));
    const __m256i row = _mm256_xor_si256(
        _mm256_shuffle_epi8(load_table(quad_row_table<false>), type),
        _mm256_shuffle_epi8(load_table(quad_row_table<true>), _mm256_sub_epi8(type, high_index)));
    // The other bytes' top bits set, so that they look up 0.
    const __m256i index =
        _mm256_or_si256(row, _mm256_set1_epi64x(std::int64_t(0x8080'8080'8080'8000)));
    const __m256i classes = _mm256_shuffle_epi8(load_table(quad_class_bytes), index);
    const __m256i high = _mm256_shuffle_epi8(load_table(quad_high_bytes), index);
    const __m256i low = _mm256_shuffle_epi8(load_table(quad_low_bytes), index);
    // Each class twice in a lane, the second plus 9: the end's 32-bit words 2c and 2c + 1, and
    // shifted by 3 the base's.
    const __m256i end_words =
        _mm256_add_epi32(_mm256_shuffle_epi32(classes, 0xA0), _mm256_set1_epi64x(9ll << 32));
    const __m256i end = _mm256_permutevar8x32_epi32(tests.ends, end_words);
    const __m256i base = _mm256_permutevar8x32_epi32(tests.bases, _mm256_srli_epi32(end_words, 3));
    const __m256i difference = _mm256_sub_epi64(value, base);
    verdict.stray = _mm256_or_si256(
        verdict.stray,
        _mm256_or_si256(_mm256_srlv_epi64(difference, high), _mm256_sllv_epi64(difference, low)));
    // Type 0 has no field: any offset.
    const __m256i none = _mm256_cmpeq_epi64(row, _mm256_setzero_si256());
    const __m256i below = _mm256_cmpgt_epi64(
        end, _mm256_xor_si256(offset, _mm256_set1_epi64x(std::int64_t(std::uint64_t{1} << 63))));
    verdict.inside = _mm256_and_si256(verdict.inside, _mm256_or_si256(below, none));
    verdict.classes = _mm256_or_si256(verdict.classes, classes);
}

// Whether every entry of `block`, a multiple of eight entries long, passes: in each step, four by
// vectors and four by the scalar tests (0.48-0.49 ns an entry on mixed lists in 64 KiB, against
// 0.57 all scalar and 0.67-0.72 all in vectors).
[[gnu::target("avx2")]] inline bool all_pass_avx2(const Checks& checks, const QuadTests& tests,
                                                  std::span<const Relocation> block) noexcept {
    QuadVerdict verdict = {_mm256_setzero_si256(), _mm256_set1_epi64x(-1), _mm256_setzero_si256()};
    bool failed = false;
    for (std::size_t i = 0; i < block.size(); i += 8) {
        test_quad(tests, verdict, &block[i]);
        // Or-ed without a branch each, as the vector half is.
        for (std::size_t k = 4; k < 8; ++k) failed |= fails(checks, block[i + k]);
    }
    return !failed && _mm256_testz_si256(verdict.stray, verdict.stray) &&
           _mm256_testc_si256(verdict.inside, _mm256_set1_epi64x(-1)) &&
           _mm256_movemask_epi8(verdict.classes) == 0;
}

// The first entry that fails, or the list's size: as many whole blocks as are of the first entry's
// type tested with it fixed, four lanes of words at a time, then blocks of `block_size` entries
// eight a step, with the search inside a failing block and any tail of fewer than eight left to
// the scalar pass.
[[gnu::target("avx2")]] inline std::size_t first_failing_avx2(
    const Checks& checks, std::span<const Relocation> relocations) noexcept {
    const QuadTests tests = quad_tests(checks);
    const std::size_t whole = relocations.size() - relocations.size() % 8;
    for (std::size_t start = one_type_prefix<4>(checks, relocations); start < whole;
         start += block_size) {
        const auto block = relocations.subspan(start, std::min(block_size, whole - start));
        if (!all_pass_avx2(checks, tests, block)) [[unlikely]]
            return start + first_failing(checks, block);
    }
    return whole + first_failing(checks, relocations.subspan(whole));
}

#endif

}  // namespace quarlin::detail
