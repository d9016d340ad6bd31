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

template <class Field>
[[gnu::target("avx512f")]] inline CheckColumn write_column(Field field) noexcept {
    std::array<std::uint64_t, 24> rows{};
    for (std::size_t row = 0; row < rule_count; ++row) rows[row] = field(write_rows[row]);
    return load_column(rows);
}

// Eight entries' windows: where each lies, what of it stays, what goes in, and what it held.
struct Windows {
    alignas(64) std::array<std::uintptr_t, 8> at;
    alignas(64) std::array<std::uint64_t, 8> keep, bits;
    std::array<std::uint64_t, 8> held;
    std::uint64_t last;  // the furthest end of a field, 0 for none
};

// `vector` moved up by `lanes` lanes, zeros coming in.
template <int lanes>
[[gnu::target("avx512f")]] inline __m512i moved_up(__m512i vector) noexcept {
    return _mm512_maskz_alignr_epi64(0xFF, vector, _mm512_setzero_si512(), 8 - lanes);
}

// Where fields ascend apart, each window's read may come before the stores of the windows before
// it: a window holds its own field and bytes no earlier field has, so every byte it reads has the
// value it would have had, and the windows store in list order, each field's last.
template <bool prefetching, bool reading_ahead>
[[gnu::target("avx512f")]] inline void write_windows_avx512(std::span<std::uint8_t> image,
                                                            std::span<const Relocation> list,
                                                            std::uint32_t image_base) noexcept {
    constexpr std::size_t fetch_ahead = 64;
    const WindowColumns columns = {
        write_column(
            [&](const WriteRow& row) { return std::uint64_t(image_base & row.base_mask); }),
        write_column([](const WriteRow& row) { return std::uint64_t(row.shift); }),
        write_column([](const WriteRow& row) { return row.stay; }),
        write_column([](const WriteRow& row) { return row.move; }),
        write_column([](const WriteRow& row) { return row.keep; }),
        write_column([](const WriteRow& row) { return row.width; })};
    std::array<std::uint8_t, 8> sink{};
    const std::size_t end = windows_end(image.size());
    const auto image_start = reinterpret_cast<std::uintptr_t>(image.data());
    const __m512i starts = _mm512_set1_epi64(std::int64_t(image_start));
    const __m512i sinks =
        _mm512_set1_epi64(std::int64_t(reinterpret_cast<std::uintptr_t>(sink.data())));
    const __m512i ends = _mm512_set1_epi64(std::int64_t(end));
    const __m512i sizes = _mm512_set1_epi64(std::int64_t(image.size()));
    alignas(64) std::array<std::uintptr_t, 8> fetched{};
    // Two sets of windows: the block read but not yet stored, and the next one.
    std::array<Windows, 2> sets;
    Windows* waiting = nullptr;
    const auto store = [](const Windows& w) {
        for (std::size_t j = 0; j < 8; ++j)
            store_le<8>(reinterpret_cast<std::uint8_t*>(w.at[j]),
                        (w.held[j] & w.keep[j]) | w.bits[j]);
    };
    const auto read = [](Windows& w) {
        for (std::size_t j = 0; j < 8; ++j)
            w.held[j] = load_le<8>(reinterpret_cast<const std::uint8_t*>(w.at[j]));
    };
    const std::size_t whole = list.size() - list.size() % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        if constexpr (prefetching) {
            if (i + fetch_ahead + 8 <= list.size()) {
                const __m512i offset = eight_entries(list.data() + i + fetch_ahead).offset;
                // Type 0's offsets outside the image fetch its first line.
                const __mmask8 inside = _mm512_cmplt_epu64_mask(offset, sizes);
                _mm512_store_si512(
                    fetched.data(),
                    _mm512_add_epi64(_mm512_maskz_mov_epi64(inside, offset), starts));
                for (const std::uintptr_t line : fetched)
                    __builtin_prefetch(reinterpret_cast<const void*>(line), 1);
            }
        }
        const auto [offset, type, value, row] = eight_entries(list.data() + i);
        const __mmask8 has_field = _mm512_test_epi64_mask(type, type);
        if (_mm512_mask_cmpge_epu64_mask(has_field, offset, ends) != 0) [[unlikely]] {
            if constexpr (reading_ahead) {
                if (waiting != nullptr) store(*waiting);
                waiting = nullptr;
            }
            for (std::size_t j = i; j < i + 8; ++j)
                write_window(image, end, list[j], image_base, sink.data());
            continue;
        }
        // Without reading ahead one set, whose lanes the compiler can keep in registers.
        Windows& w = sets[reading_ahead ? i / 8 % 2 : 0];
        // The zero-masking forms, as in look_up, so that GCC 12 sees no undefined source.
        const __m512i scaled =
            _mm512_maskz_srlv_epi64(0xFF, _mm512_sub_epi64(value, look_up(columns.subtracted, row)),
                                    look_up(columns.shift, row));
        const __m512i stay = _mm512_and_si512(scaled, look_up(columns.stay, row));
        const __m512i move = _mm512_and_si512(scaled, look_up(columns.move, row));
        _mm512_store_si512(w.bits.data(),
                           _mm512_or_si512(stay, _mm512_maskz_slli_epi64(0xFF, move, 4)));
        _mm512_store_si512(w.keep.data(), look_up(columns.keep, row));
        _mm512_store_si512(w.at.data(), _mm512_mask_blend_epi64(has_field, sinks,
                                                                _mm512_add_epi64(offset, starts)));
        if constexpr (reading_ahead) {
            // Type 0 starts past every end and ends before every start.
            const __m512i start = _mm512_mask_blend_epi64(has_field, _mm512_set1_epi64(-1), offset);
            const __m512i stop =
                _mm512_maskz_add_epi64(has_field, offset, look_up(columns.width, row));
            // The furthest end of the fields up to each lane, the last lane's furthest of all.
            __m512i reach = _mm512_maskz_max_epu64(0xFF, stop, moved_up<1>(stop));
            reach = _mm512_maskz_max_epu64(0xFF, reach, moved_up<2>(reach));
            reach = _mm512_maskz_max_epu64(0xFF, reach, moved_up<4>(reach));
            w.last =
                std::uint64_t(_mm_extract_epi64(_mm512_maskz_extracti32x4_epi32(0xF, reach, 3), 1));
            if (_mm512_cmplt_epu64_mask(start, moved_up<1>(reach)) == 0) {
                // Read before the waiting block stores where its fields all end before these.
                const bool apart = waiting == nullptr ||
                                   _mm512_cmplt_epu64_mask(
                                       start, _mm512_set1_epi64(std::int64_t(waiting->last))) == 0;
                if (!apart) store(*waiting);
                read(w);
                if (apart && waiting != nullptr) store(*waiting);
                waiting = &w;
                continue;
            }
            if (waiting != nullptr) store(*waiting);
            waiting = nullptr;
        }
        for (std::size_t j = 0; j < 8; ++j) {
            auto* const window = reinterpret_cast<std::uint8_t*>(w.at[j]);
            store_le<8>(window, (load_le<8>(window) & w.keep[j]) | w.bits[j]);
        }
    }
    if constexpr (reading_ahead) {
        if (waiting != nullptr) store(*waiting);
    }
    for (std::size_t j = whole; j < list.size(); ++j) {
        if constexpr (prefetching) fetch_for(image, list, j + fetch_ahead);
        write_window(image, end, list[j], image_base, sink.data());
    }
}

#endif

}  // namespace quarlin::detail
