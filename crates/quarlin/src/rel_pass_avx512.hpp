#pragma once

// The REL pass eight entries a step with AVX-512, where the processor has it: the same verdict and
// sums as rel_block_passes, with the entries taken apart and the rows looked up as the plain
// lists' vector pass does, and the eight windows read with scalar reads.

#include <cstddef>
#include <cstdint>
#include <span>

#include "batch_tests_avx512.hpp"
#include "rel_pass.hpp"

namespace quarlin::detail {

#if defined(__x86_64__)

// A call's RelRows as vector rows, one column per field.
struct RelColumns {
    CheckColumn offset_end, content, stay, shift, tested_base, tested;
};

[[gnu::target("avx512f")]] inline RelColumns rel_columns(const RelRows& rows) noexcept {
    const auto column_of = [&](auto field) {
        ColumnRows values;
        for (std::size_t row = 0; row < values.size(); ++row)
            values[row] = std::uint64_t(rows[row_rules[row]].*field);
        return load_column(values);
    };
    return {column_of(&RelRow::offset_end),  column_of(&RelRow::content),
            column_of(&RelRow::stay),        column_of(&RelRow::shift),
            column_of(&RelRow::tested_base), column_of(&RelRow::tested)};
}

// The windows of entries `low` and `high` of eight, in the two lanes of a pair.
template <std::size_t low, std::size_t high>
[[gnu::target("avx512f")]] inline __m128i window_pair(const Windows& windows,
                                                      const Relocation* eight) noexcept {
    const auto at = [&](std::size_t entry) {
        return std::int64_t(
            load_le<8>(windows.data() + std::min(eight[entry].offset, windows.last())));
    };
    return _mm_insert_epi64(_mm_cvtsi64_si128(at(low)), at(high), 1);
}

// The windows of the eight entries from `eight` on, entry i's in lane entry_lane[i], each read
// from where its offset is moved back to the last whole window; type 0's offset, whatever it is,
// reads one inside the image too. Eight scalar reads, since one gather of the eight took longer
// (the whole call on 16 Ki entries over 64 KiB: 1.20-1.27 ns an entry against 1.45-1.46).
[[gnu::target("avx512f")]] inline __m512i eight_windows(const Windows& windows,
                                                        const Relocation* eight) noexcept {
    static_assert(entry_lane[0] == 0 && entry_lane[3] == 1 && entry_lane[6] == 2 &&
                  entry_lane[1] == 3 && entry_lane[4] == 4 && entry_lane[7] == 5 &&
                  entry_lane[2] == 6 && entry_lane[5] == 7);
    // Each pair named first: clang's insert is a macro, which a template's comma would split.
    const __m128i lanes_0_1 = window_pair<0, 3>(windows, eight);
    const __m128i lanes_2_3 = window_pair<6, 1>(windows, eight);
    const __m128i lanes_4_5 = window_pair<4, 7>(windows, eight);
    const __m128i lanes_6_7 = window_pair<2, 5>(windows, eight);
    const __m512i read = _mm512_inserti32x4(_mm512_zextsi128_si512(lanes_0_1), lanes_2_3, 1);
    return _mm512_inserti32x4(_mm512_inserti32x4(read, lanes_4_5, 2), lanes_6_7, 3);
}

// rel_block_passes for a block a multiple of eight entries long: `sink(index, sums)` takes
// the sums of the eight entries from `index` on, entry i's in lane 3i % 8.
template <class Sink>
[[gnu::target("avx512f")]] inline bool rel_block_passes_avx512(const RelColumns& columns_given,
                                                               const Windows& windows,
                                                               std::span<const Relocation> block,
                                                               Sink&& sink) noexcept {
    // Held in registers: the sink's stores may alias a vector in memory, which the loop would read
    // again every step.
    const RelColumns columns = columns_given;
    // The zero-masking forms throughout, since GCC 12 takes the plain ones' undefined sources for
    // reads of uninitialised values.
    constexpr __mmask8 all = 0xFF;
    const __m512i last = _mm512_set1_epi64(std::int64_t(windows.last()));
    const __m512i seven = _mm512_set1_epi64(7);
    __mmask8 failed = 0;
    for (std::size_t i = 0; i < block.size(); i += 8) {
        const auto [raw_offset, value, row] = eight_entries<true>(block.data() + i);
        // Type 0's offset is masked to 0, as in the scalar pass.
        const __m512i offset = _mm512_maskz_mov_epi64(has_field(row), raw_offset);
        const __m512i start = _mm512_maskz_min_epu64(all, offset, last);
        const __m512i dropped = _mm512_maskz_slli_epi64(
            all, _mm512_maskz_min_epu64(all, _mm512_sub_epi64(offset, start), seven), 3);
        const __m512i window =
            _mm512_maskz_srlv_epi64(all, eight_windows(windows, block.data() + i), dropped);
        const __m512i content = _mm512_and_si512(window, look_up(columns.content, row));
        // The run type's bits 16-19 down to 12-15, where `stay` is clear; content has no other bit
        // that the shift brings there. 0xCA: the second where the first is set, else the third.
        const __m512i units = _mm512_ternarylogic_epi64(
            look_up(columns.stay, row), content, _mm512_maskz_srli_epi64(all, content, 4), 0xCA);
        const __m512i addend = _mm512_maskz_sllv_epi64(all, units, look_up(columns.shift, row));
        const __m512i sum = _mm512_add_epi64(value, addend);
        failed |= _mm512_cmplt_epu64_mask(sum, addend);
        failed |= _mm512_cmpge_epu64_mask(offset, look_up(columns.offset_end, row));
        failed |= _mm512_test_epi64_mask(_mm512_sub_epi64(sum, look_up(columns.tested_base, row)),
                                         look_up(columns.tested, row));
        sink(i, sum);
    }
    return failed == 0;
}

// Stores the sums in list order, from `sums` on.
struct SumsInOrder {
    std::uint64_t* sums;
    [[gnu::target("avx512f")]] void operator()(std::size_t index, __m512i lanes) const noexcept {
        const __m512i order = _mm512_loadu_si512(entry_lane_words.data());
        _mm512_storeu_si512(sums + index, _mm512_maskz_permutexvar_epi64(0xFF, order, lanes));
    }
};

// Entry k's value is word 3k + 2 of eight entries, in lane (3k + 2) % 8: this brings sum k there.
inline constexpr std::array<std::uint64_t, 8> value_order = [] {
    std::array<std::uint64_t, 8> lanes{};
    for (std::size_t entry = 0; entry < lanes.size(); ++entry) lanes[(3 * entry + 2) % 8] = entry;
    return lanes;
}();

// Copies `count` entries, a multiple of eight, with each value replaced by its sum: the three
// vectors of eight entries blended with the sums where the values lie.
[[gnu::target("avx512f")]] inline void copy_with_sums_avx512(const Relocation* from,
                                                             const std::uint64_t* sums,
                                                             Relocation* to,
                                                             std::size_t count) noexcept {
    constexpr __mmask8 value_lanes[3] = {word_lanes(2, 0), word_lanes(2, 1), word_lanes(2, 2)};
    const __m512i order = _mm512_loadu_si512(value_order.data());
    for (std::size_t i = 0; i < count; i += 8) {
        const auto* source = reinterpret_cast<const std::uint64_t*>(from + i);
        auto* const target = reinterpret_cast<std::uint64_t*>(to + i);
        const __m512i values =
            _mm512_maskz_permutexvar_epi64(0xFF, order, _mm512_loadu_si512(sums + i));
        for (int vector = 0; vector < 3; ++vector) {
            const __m512i words = _mm512_loadu_si512(source + 8 * vector);
            _mm512_storeu_si512(target + 8 * vector,
                                _mm512_mask_blend_epi64(value_lanes[vector], words, values));
        }
    }
}

#endif

}  // namespace quarlin::detail
