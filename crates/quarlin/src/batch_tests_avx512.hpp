#pragma once

// The whole-list test pass eight entries a step with AVX-512, for the set of
// batch_kernels_avx512.hpp: the library stays built for baseline x86-64, and this is called only
// where the processor has AVX-512. The same verdict as the scalar pass, entry by entry.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "batch_tests.hpp"
#include "batch_tests_one_type.hpp"
#include "quarlin/relocation.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarlin::detail {

#if defined(__x86_64__)

static_assert(sizeof(Relocation) == 24 && offsetof(Relocation, offset) == 0 &&
                  offsetof(Relocation, type) == 8 && offsetof(Relocation, value) == 16,
              "eight entries are three vectors of offset, type, value words");

// The vector passes look rows up among 16, one permute over two vectors: each accepted type has a
// row of its own, in type order, and every other number shares row 15, which no entry passes.
inline constexpr std::size_t vector_row_count = 16;
inline constexpr std::size_t failing_row = vector_row_count - 1;
static_assert(most_accepted_types == failing_row, "an accepted type for every row but the last");

// By type number, clamped to 31 (not accepted), the row; type 0's is 0.
inline constexpr std::array<std::uint32_t, 32> vector_rows = [] {
    std::array<std::uint32_t, 32> rows{};
    std::uint32_t next = 0;
    for (std::size_t type = 0; type < rows.size(); ++type)
        rows[type] = type < rule_count - 1 && rules[type].known ? next++ : failing_row;
    return rows;
}();
static_assert(vector_rows[0] == 0 && vector_rows[31] == failing_row);

// By row, the index into rules that it stands for.
inline constexpr std::array<std::size_t, vector_row_count> row_rules = [] {
    std::array<std::size_t, vector_row_count> rule_of{};
    rule_of.fill(rule_count - 1);
    for (std::size_t type = 0; type < vector_rows.size(); ++type)
        if (vector_rows[type] != failing_row) rule_of[vector_rows[type]] = type;
    return rule_of;
}();
static_assert(!rules[rule_count - 1].known, "the last rule is the one no entry passes");

// One field of every vector row, in two vectors.
struct CheckColumn {
    __m512i low, high;
};

using ColumnRows = std::array<std::uint64_t, vector_row_count>;

[[gnu::target("avx512f")]] inline CheckColumn load_column(const ColumnRows& rows) noexcept {
    return {_mm512_loadu_si512(rows.data()), _mm512_loadu_si512(rows.data() + 8)};
}

[[gnu::target("avx512f")]] inline CheckColumn column(const Checks& checks,
                                                     std::uint64_t Check::*field) noexcept {
    ColumnRows rows;
    for (std::size_t row = 0; row < rows.size(); ++row) rows[row] = checks[row_rules[row]].*field;
    return load_column(rows);
}

// The rows of `column` that `row` names in every lane.
[[gnu::target("avx512f")]] inline __m512i look_up(const CheckColumn& column, __m512i row) noexcept {
    return _mm512_permutex2var_epi64(column.low, row, column.high);
}

// Eight entries are 24 words in three vectors; entry i's word `word` (0 offset, 1 type, 2 value)
// is word 3i + word, in lane (3i + word) % 8 of one of them, and no two entries share a lane. So
// two blends gather a word's eight lanes, and a rotation by `word` lanes brings every entry's
// words to one lane, 3i % 8: no permute (the test pass took 0.35 ns an entry against 0.46 with
// two permutes a word).
inline constexpr std::array<std::size_t, 8> entry_lane = [] {
    std::array<std::size_t, 8> lanes{};
    for (std::size_t entry = 0; entry < lanes.size(); ++entry) lanes[entry] = 3 * entry % 8;
    return lanes;
}();

// As 64-bit lane indices: a permute by these brings eight words in list order to the entries'
// lanes, and back, since lane 3i % 8 of lane 3i % 8 is i again (3 * 3 = 1 modulo 8).
inline constexpr std::array<std::uint64_t, 8> entry_lane_words = [] {
    std::array<std::uint64_t, 8> lanes{};
    for (std::size_t entry = 0; entry < lanes.size(); ++entry) lanes[entry] = entry_lane[entry];
    return lanes;
}();
static_assert(entry_lane[entry_lane[3]] == 3 && entry_lane[entry_lane[5]] == 5);

// The lanes that word `word` of an entry takes from vector `vector` (1 or 2).
constexpr __mmask8 word_lanes(int word, int vector) noexcept {
    unsigned lanes = 0;
    for (int lane = 0; lane < 8; ++lane)
        if ((8 * vector + lane) % 3 == word) lanes |= 1u << lane;
    return __mmask8(lanes);
}

template <int word, int vector>
inline constexpr std::array<std::uint64_t, 8> word_lane_words = [] {
    std::array<std::uint64_t, 8> lanes{};
    for (std::size_t lane = 0; lane < 8; ++lane)
        if (word_lanes(word, vector) >> lane & 1) lanes[lane] = ~std::uint64_t{0};
    return lanes;
}();

// Where `by_blends`, the lanes are blended under mask registers; else selected bitwise against
// masks in vectors, for a loop that has no mask registers to spare and would build the three again
// every step (the writer's: 0.84 against 0.89-0.90 ns an entry at random in 64 KiB; the test
// pass is the other way round, 0.21 against 0.23).
template <int word, bool by_blends>
[[gnu::target("avx512f")]] inline __m512i entry_word(__m512i a, __m512i b, __m512i c) noexcept {
    __m512i gathered;
    if constexpr (by_blends) {
        gathered = _mm512_mask_blend_epi64(word_lanes(word, 1), a, b);
        gathered = _mm512_mask_blend_epi64(word_lanes(word, 2), gathered, c);
    } else {
        // 0xD8: the second where the third is set, else the first.
        const __m512i from_b = _mm512_loadu_si512(word_lane_words<word, 1>.data());
        const __m512i from_c = _mm512_loadu_si512(word_lane_words<word, 2>.data());
        gathered = _mm512_ternarylogic_epi64(a, b, from_b, 0xD8);
        gathered = _mm512_ternarylogic_epi64(gathered, c, from_c, 0xD8);
    }
    if constexpr (word == 0) return gathered;
    return _mm512_maskz_alignr_epi64(0xFF, gathered, gathered, word);
}

// Eight entries from `eight` on, entry i in lane entry_lane[i]: a vector per word but the type,
// and the vector row each type names in the low half of its lane (0 for type 0 alone).
struct EightEntries {
    __m512i offset, value, row;
};

template <bool by_blends>
[[gnu::target("avx512f")]] inline EightEntries eight_entries(const Relocation* eight) noexcept {
    const auto* words = reinterpret_cast<const std::uint64_t*>(eight);
    __m512i a = _mm512_loadu_si512(words);
    __m512i b = _mm512_loadu_si512(words + 8);
    __m512i c = _mm512_loadu_si512(words + 16);
    // Held in registers: else the compiler folds the loads into the blends, and each line is read
    // two or three times over, merge-masked, which here takes a third longer. One at a time, since
    // the writer, its registers all taken, spilled the three held at once (0.91-0.95 against
    // 0.79-0.86 ns an entry at random in 64 KiB).
    asm("" : "+v"(a));
    asm("" : "+v"(b));
    asm("" : "+v"(c));
    // A permute of 32-bit words, the type clamped to 31 in a lane's lower half: the row lands
    // there, and the upper half, the padding's, takes a row that no one reads (a look-up reads a
    // lane's low four bits). The zero-masking min, since GCC 12 takes the plain one's undefined
    // source for a read of an uninitialised value.
    const __m512i type = _mm512_maskz_min_epu32(0xFFFF, entry_word<1, by_blends>(a, b, c),
                                                _mm512_set1_epi32(int(vector_rows.size() - 1)));
    const __m512i row = _mm512_permutex2var_epi32(_mm512_loadu_si512(vector_rows.data()), type,
                                                  _mm512_loadu_si512(vector_rows.data() + 16));
    return {entry_word<0, by_blends>(a, b, c), entry_word<2, by_blends>(a, b, c), row};
}

// The lanes whose type has a field: every row but type 0's, in a lane's low four bits.
[[gnu::target("avx512f")]] inline __mmask8 has_field(__m512i row) noexcept {
    return _mm512_test_epi64_mask(row, _mm512_set1_epi64(vector_row_count - 1));
}

// The tests of a call, a vector of rows per field.
struct CheckColumns {
    CheckColumn offset_end, base, tested;
};

// The call's tests as the vector passes look them up.
[[gnu::target("avx512f")]] inline CheckColumns check_columns(const Checks& checks) noexcept {
    return {column(checks, &Check::offset_end), column(checks, &Check::base),
            column(checks, &Check::tested)};
}

// The lanes of the eight entries from `eight` on that fail: the scalar pass's tests, as a mask.
[[gnu::target("avx512f")]] inline __mmask8 failing_lanes(const CheckColumns& columns,
                                                         const Relocation* eight) noexcept {
    const auto [offset, value, row] = eight_entries<true>(eight);
    // Type 0's offset is masked to 0, which passes: its lane is left out.
    const __mmask8 outside =
        _mm512_mask_cmpge_epu64_mask(has_field(row), offset, look_up(columns.offset_end, row));
    const __m512i difference = _mm512_sub_epi64(value, look_up(columns.base, row));
    return outside | _mm512_test_epi64_mask(difference, look_up(columns.tested, row));
}

// Whether every entry of `block`, a multiple of eight entries long, passes.
[[gnu::target("avx512f")]] inline bool all_pass_avx512(const CheckColumns& columns,
                                                       std::span<const Relocation> block) noexcept {
    __mmask8 failed = 0;
    for (std::size_t i = 0; i < block.size(); i += 8) failed |= failing_lanes(columns, &block[i]);
    return failed == 0;
}

// The first entry that fails, or the list's size: as many whole blocks as are of the first entry's
// type tested with it fixed, then blocks of `block_size` entries tested eight a step, with the
// search inside a failing block and any tail of fewer than eight entries left to the scalar pass.
[[gnu::target("avx512f")]] inline std::size_t first_failing_avx512(
    const Checks& checks, std::span<const Relocation> relocations) noexcept {
    const CheckColumns columns = check_columns(checks);
    const std::size_t whole = relocations.size() - relocations.size() % 8;
    // While the list is of its first entry's type, eight lanes of words at a time.
    for (std::size_t start = one_type_prefix<8>(checks, relocations); start < whole;
         start += block_size) {
        const auto block = relocations.subspan(start, std::min(block_size, whole - start));
        if (!all_pass_avx512(columns, block)) [[unlikely]]
            return start + first_failing(checks, block);
    }
    return whole + first_failing(checks, relocations.subspan(whole));
}

#endif

}  // namespace quarlin::detail
