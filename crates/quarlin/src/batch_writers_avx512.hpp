#pragma once

// The window writer of batch_writers.hpp eight entries a step with AVX-512, where the processor
// has it: the fields' bits and masks for eight entries at once, then eight plain 8-byte reads and
// stores, so that it writes the same bytes as the scalar writer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "batch_tests_avx512.hpp"
#include "batch_writers.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin::detail {

#if defined(__x86_64__)

// The rows of write_rows that a list which has passed its tests can name, a vector set per field.
struct WindowColumns {
    CheckColumn subtracted, shift, stay, move, keep, width;
};

template <auto WriteRow::*field>
inline constexpr ColumnRows write_column_rows = [] {
    ColumnRows rows{};
    for (std::size_t row = 0; row < rows.size(); ++row)
        rows[row] = std::uint64_t(write_rows[row_rules[row]].*field);
    return rows;
}();

template <auto WriteRow::*field>
[[gnu::target("avx512f")]] inline CheckColumn write_column() noexcept {
    return load_column(write_column_rows<field>);
}

// `vector` moved up by `lanes` lanes, zeros coming in.
template <int lanes>
[[gnu::target("avx512f")]] inline __m512i moved_up(__m512i vector) noexcept {
    return _mm512_maskz_alignr_epi64(0xFF, vector, _mm512_setzero_si512(), 8 - lanes);
}

// Lanes 2 * pair and 2 * pair + 1 of `vector`; the zero-masking form, as in look_up.
template <int pair>
[[gnu::target("avx512f")]] inline __m128i lane_pair(__m512i vector) noexcept {
    return _mm512_maskz_extracti32x4_epi32(0xF, vector, pair);
}

inline void update_window(std::uint64_t window, std::uint64_t keep, std::uint64_t bits) noexcept {
    auto* const bytes = reinterpret_cast<std::uint8_t*>(window);
    store_le<8>(bytes, (load_le<8>(bytes) & keep) | bits);
}

template <int pair>
[[gnu::target("avx512f")]] inline void update_pair(__m512i at, __m512i keep,
                                                   __m512i bits) noexcept {
    const __m128i windows = lane_pair<pair>(at), keeps = lane_pair<pair>(keep),
                  sets = lane_pair<pair>(bits);
    update_window(std::uint64_t(_mm_cvtsi128_si64(windows)),
                  std::uint64_t(_mm_cvtsi128_si64(keeps)), std::uint64_t(_mm_cvtsi128_si64(sets)));
    update_window(std::uint64_t(_mm_extract_epi64(windows, 1)),
                  std::uint64_t(_mm_extract_epi64(keeps, 1)),
                  std::uint64_t(_mm_extract_epi64(sets, 1)));
}

// Eight windows updated in list order, each read after the stores before it. Their addresses and
// bits come out of the lanes two at a time: stored to memory and read back, they would wait on
// vector stores that the processor does not forward to 8-byte reads.
[[gnu::target("avx512f")]] inline void update_in_order(__m512i at, __m512i keep,
                                                       __m512i bits) noexcept {
    update_pair<0>(at, keep, bits);
    update_pair<1>(at, keep, bits);
    update_pair<2>(at, keep, bits);
    update_pair<3>(at, keep, bits);
}

template <int pair>
[[gnu::target("avx512f")]] inline __m128i read_pair(__m512i at) noexcept {
    const __m128i windows = lane_pair<pair>(at);
    const auto read = [](long long window) {
        return std::int64_t(load_le<8>(reinterpret_cast<const std::uint8_t*>(window)));
    };
    return _mm_insert_epi64(_mm_cvtsi64_si128(read(_mm_cvtsi128_si64(windows))),
                            read(_mm_extract_epi64(windows, 1)), 1);
}

// The 8 bytes at each lane's address, all read before any is stored.
[[gnu::target("avx512f")]] inline __m512i read_windows(__m512i at) noexcept {
    __m512i held = _mm512_zextsi128_si512(read_pair<0>(at));
    held = _mm512_inserti32x4(held, read_pair<1>(at), 1);
    held = _mm512_inserti32x4(held, read_pair<2>(at), 2);
    return _mm512_inserti32x4(held, read_pair<3>(at), 3);
}

template <int pair>
[[gnu::target("avx512f")]] inline void store_pair(__m512i at, __m512i words) noexcept {
    const __m128i windows = lane_pair<pair>(at), values = lane_pair<pair>(words);
    store_le<8>(reinterpret_cast<std::uint8_t*>(_mm_cvtsi128_si64(windows)),
                std::uint64_t(_mm_cvtsi128_si64(values)));
    store_le<8>(reinterpret_cast<std::uint8_t*>(_mm_extract_epi64(windows, 1)),
                std::uint64_t(_mm_extract_epi64(values, 1)));
}

[[gnu::target("avx512f")]] inline void store_windows(__m512i at, __m512i words) noexcept {
    store_pair<0>(at, words);
    store_pair<1>(at, words);
    store_pair<2>(at, words);
    store_pair<3>(at, words);
}

template <int pair>
[[gnu::target("avx512f")]] inline void fetch_pair(__m512i lines) noexcept {
    const __m128i pairs = lane_pair<pair>(lines);
    __builtin_prefetch(reinterpret_cast<const void*>(_mm_cvtsi128_si64(pairs)), 1);
    __builtin_prefetch(reinterpret_cast<const void*>(_mm_extract_epi64(pairs, 1)), 1);
}

// Where fields ascend apart, each window's read may come before the stores of the windows before
// it: a window holds its own field and bytes no earlier field has, so every byte it reads has the
// value it would have had, and the windows store in list order, each field's last.
template <bool prefetching, bool reading_ahead>
[[gnu::target("avx512f")]] inline void write_windows_avx512(std::span<std::uint8_t> image,
                                                            std::span<const Relocation> list,
                                                            std::uint32_t image_base) noexcept {
    constexpr std::size_t fetch_ahead = 64;
    const __m512i base = _mm512_set1_epi64(image_base);
    const CheckColumn base_mask = write_column<&WriteRow::base_mask>();
    const WindowColumns columns = {
        {_mm512_and_si512(base_mask.low, base), _mm512_and_si512(base_mask.high, base)},
        write_column<&WriteRow::shift>(),
        write_column<&WriteRow::stay>(),
        write_column<&WriteRow::move>(),
        write_column<&WriteRow::keep>(),
        write_column<&WriteRow::width>()};
    std::array<std::uint8_t, 8> sink{};
    const std::size_t end = windows_end(image.size());
    const auto image_start = reinterpret_cast<std::uintptr_t>(image.data());
    const __m512i starts = _mm512_set1_epi64(std::int64_t(image_start));
    const __m512i sinks =
        _mm512_set1_epi64(std::int64_t(reinterpret_cast<std::uintptr_t>(sink.data())));
    const __m512i ends = _mm512_set1_epi64(std::int64_t(end));
    const __m512i sizes = _mm512_set1_epi64(std::int64_t(image.size()));
    // The block read but not yet stored: where its windows lie, what they take, its furthest end.
    bool waiting = false;
    __m512i waiting_at = _mm512_setzero_si512(), waiting_words = _mm512_setzero_si512();
    std::uint64_t waiting_last = 0;
    const std::size_t whole = list.size() - list.size() % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        if constexpr (prefetching) {
            if (i + fetch_ahead + 8 <= list.size()) {
                const __m512i offset = eight_entries(list.data() + i + fetch_ahead).offset;
                // Type 0's offsets outside the image fetch its first line.
                const __mmask8 inside = _mm512_cmplt_epu64_mask(offset, sizes);
                const __m512i lines =
                    _mm512_add_epi64(_mm512_maskz_mov_epi64(inside, offset), starts);
                fetch_pair<0>(lines);
                fetch_pair<1>(lines);
                fetch_pair<2>(lines);
                fetch_pair<3>(lines);
            }
        }
        const auto [offset, type, value, row] = eight_entries(list.data() + i);
        const __mmask8 has_field = _mm512_test_epi64_mask(type, type);
        if (_mm512_mask_cmpge_epu64_mask(has_field, offset, ends) != 0) [[unlikely]] {
            if constexpr (reading_ahead) {
                if (waiting) store_windows(waiting_at, waiting_words);
                waiting = false;
            }
            for (std::size_t j = i; j < i + 8; ++j)
                write_window(image, end, list[j], image_base, sink.data());
            continue;
        }
        // The zero-masking forms, as in look_up, so that GCC 12 sees no undefined source.
        const __m512i scaled =
            _mm512_maskz_srlv_epi64(0xFF, _mm512_sub_epi64(value, look_up(columns.subtracted, row)),
                                    look_up(columns.shift, row));
        const __m512i stay = _mm512_and_si512(scaled, look_up(columns.stay, row));
        const __m512i move = _mm512_and_si512(scaled, look_up(columns.move, row));
        const __m512i bits = _mm512_or_si512(stay, _mm512_maskz_slli_epi64(0xFF, move, 4));
        const __m512i keep = look_up(columns.keep, row);
        const __m512i at =
            _mm512_mask_blend_epi64(has_field, sinks, _mm512_add_epi64(offset, starts));
        if constexpr (!reading_ahead) {
            update_in_order(at, keep, bits);
        } else {
            // Type 0 starts past every end and ends before every start.
            const __m512i start = _mm512_mask_blend_epi64(has_field, _mm512_set1_epi64(-1), offset);
            const __m512i stop =
                _mm512_maskz_add_epi64(has_field, offset, look_up(columns.width, row));
            // The furthest end of the fields up to each lane, the last lane's furthest of all.
            __m512i reach = _mm512_maskz_max_epu64(0xFF, stop, moved_up<1>(stop));
            reach = _mm512_maskz_max_epu64(0xFF, reach, moved_up<2>(reach));
            reach = _mm512_maskz_max_epu64(0xFF, reach, moved_up<4>(reach));
            const auto last =
                std::uint64_t(_mm_extract_epi64(_mm512_maskz_extracti32x4_epi32(0xF, reach, 3), 1));
            if (_mm512_cmplt_epu64_mask(start, moved_up<1>(reach)) == 0) {
                // Read before the waiting block stores where its fields all end before these.
                const bool apart =
                    !waiting || _mm512_cmplt_epu64_mask(
                                    start, _mm512_set1_epi64(std::int64_t(waiting_last))) == 0;
                if (!apart) store_windows(waiting_at, waiting_words);
                // 0xEA: (held & keep) | bits.
                const __m512i words = _mm512_ternarylogic_epi64(read_windows(at), keep, bits, 0xEA);
                if (apart && waiting) store_windows(waiting_at, waiting_words);
                waiting = true;
                waiting_at = at;
                waiting_words = words;
                waiting_last = last;
                continue;
            }
            if (waiting) store_windows(waiting_at, waiting_words);
            waiting = false;
            update_in_order(at, keep, bits);
        }
    }
    if constexpr (reading_ahead) {
        if (waiting) store_windows(waiting_at, waiting_words);
    }
    for (std::size_t j = whole; j < list.size(); ++j) {
        if constexpr (prefetching) fetch_for(image, list, j + fetch_ahead);
        write_window(image, end, list[j], image_base, sink.data());
    }
}

#endif

}  // namespace quarlin::detail
