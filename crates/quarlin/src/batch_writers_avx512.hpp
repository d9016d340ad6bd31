#pragma once

// The window writer of batch_writers.hpp eight entries a step with AVX-512, where the processor
// has it: the fields' bits and masks for eight entries at once, planned some blocks ahead, then
// eight plain 8-byte reads and stores, so that it writes the same bytes as the scalar writer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "batch_tests_avx512.hpp"
#include "batch_writers.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin::detail {

#if defined(__x86_64__)

// A field of write_rows by vector row, worked out at compile time.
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

// Each entry's lane of `vector` given the lane of the entry `entries` places before it in the
// list, or 0 where there is none: with entry i in lane 3i % 8, a rotation by 3 * `entries` lanes.
template <std::size_t entries>
[[gnu::target("avx512f")]] inline __m512i moved_up(__m512i vector) noexcept {
    constexpr int rotation = int(8 - 3 * entries % 8) % 8;
    constexpr __mmask8 without_entry = [] {
        unsigned lanes = 0xFF;
        for (std::size_t i = 0; i < entries; ++i) lanes &= ~(1u << entry_lane[i]);
        return __mmask8(lanes);
    }();
    return _mm512_maskz_alignr_epi64(without_entry, vector, vector, rotation);
}

// Lanes 2 * pair and 2 * pair + 1 of `vector`. Here and below the zero-masking forms, since GCC 12
// takes the plain ones' undefined source for a read of an uninitialised value.
template <int pair>
[[gnu::target("avx512f")]] inline __m128i lane_pair(__m512i vector) noexcept {
    return _mm512_maskz_extracti32x4_epi32(0xF, vector, pair);
}

using Addresses = std::array<std::uintptr_t, 8>;

template <int pair>
[[gnu::target("avx512f")]] inline __m128i read_pair(const Addresses& at) noexcept {
    const auto read = [&](int lane) {
        return std::int64_t(load_le<8>(reinterpret_cast<const std::uint8_t*>(at[lane])));
    };
    return _mm_insert_epi64(_mm_cvtsi64_si128(read(2 * pair)), read(2 * pair + 1), 1);
}

// The 8 bytes at each address, all read before any is stored.
[[gnu::target("avx512f")]] inline __m512i read_windows(const Addresses& at) noexcept {
    __m512i held = _mm512_zextsi128_si512(read_pair<0>(at));
    held = _mm512_inserti32x4(held, read_pair<1>(at), 1);
    held = _mm512_inserti32x4(held, read_pair<2>(at), 2);
    return _mm512_inserti32x4(held, read_pair<3>(at), 3);
}

template <std::size_t lane>
[[gnu::target("avx512f")]] inline void store_lane(const Addresses& at, __m512i words) noexcept {
    const __m128i pair = lane_pair<int(lane / 2)>(words);
    const auto word = lane % 2 == 0 ? _mm_cvtsi128_si64(pair) : _mm_extract_epi64(pair, 1);
    store_le<8>(reinterpret_cast<std::uint8_t*>(at[lane]), std::uint64_t(word));
}

template <std::size_t... entry>
[[gnu::target("avx512f")]] inline void store_in_order(const Addresses& at, __m512i words,
                                                      std::index_sequence<entry...>) noexcept {
    (store_lane<entry_lane[entry]>(at, words), ...);
}

// The words to their windows in list order, so that each field's own window stores last.
[[gnu::target("avx512f")]] inline void store_windows(const Addresses& at, __m512i words) noexcept {
    store_in_order(at, words, std::make_index_sequence<8>());
}

template <int pair>
[[gnu::target("avx512f")]] inline void fetch_pair(__m512i lines) noexcept {
    const __m128i pairs = lane_pair<pair>(lines);
    __builtin_prefetch(reinterpret_cast<const void*>(_mm_cvtsi128_si64(pairs)), 1);
    __builtin_prefetch(reinterpret_cast<const void*>(_mm_extract_epi64(pairs, 1)), 1);
}

// Where the window writer takes each entry's value: from the entry itself, or from values beside
// the list in list order (a REL list's sums).
struct OwnValues {
    Relocation entry(std::span<const Relocation> list, std::size_t i) const noexcept {
        return list[i];
    }
    [[gnu::target("avx512f")]] __m512i eight(std::size_t, __m512i own) const noexcept {
        return own;
    }
};

struct ValuesBeside {
    const std::uint64_t* values;
    Relocation entry(std::span<const Relocation> list, std::size_t i) const noexcept {
        return {list[i].offset, list[i].type, values[i]};
    }
    // The values of the eight entries from `first` on, entry i's in lane entry_lane[i].
    [[gnu::target("avx512f")]] __m512i eight(std::size_t first, __m512i) const noexcept {
        return _mm512_maskz_permutexvar_epi64(0xFF, _mm512_loadu_si512(entry_lane_words.data()),
                                              _mm512_loadu_si512(values + first));
    }
};

// Eight entries' windows, planned before they are written: where each lies, what of it stays and
// what goes in, entry i in lane entry_lane[i].
struct alignas(64) WindowBlock {
    Addresses at;
    std::array<std::uint64_t, 8> keep, bits;
    bool slow;       // a field within 8 bytes of the image's end: entry by entry instead
    bool ascending;  // the fields ascend apart (type 0 left out)
    bool apart;      // and start at or after the furthest end of the block planned before
};

// Works out blocks of eight entries in list order, from vector registers holding the rows.
class WindowPlanner {
  public:
    [[gnu::target("avx512f")]] WindowPlanner(std::span<std::uint8_t> image,
                                             std::uint32_t image_base, std::uint8_t* sink) noexcept
        : ends_(_mm512_set1_epi64(std::int64_t(windows_end(image.size())))),
          starts_(_mm512_set1_epi64(std::int64_t(reinterpret_cast<std::uintptr_t>(image.data())))),
          sinks_(_mm512_set1_epi64(std::int64_t(reinterpret_cast<std::uintptr_t>(sink)))) {
        const __m512i base = _mm512_set1_epi64(image_base);
        const CheckColumn base_mask = write_column<&WriteRow::base_mask>();
        subtracted_ = {_mm512_and_si512(base_mask.low, base),
                       _mm512_and_si512(base_mask.high, base)};
    }

    // The block of the eight entries of `list` from `first` on.
    template <bool prefetching, bool reading_ahead, class Values>
    [[gnu::target("avx512f")]] void plan(std::span<const Relocation> list, std::size_t first,
                                         const Values& values, WindowBlock& block) noexcept {
        const auto [offset, own_value, row] = eight_entries<false>(list.data() + first);
        const __m512i value = values.eight(first, own_value);
        const __mmask8 fields = has_field(row);
        block.slow = _mm512_mask_cmpge_epu64_mask(fields, offset, ends_) != 0;
        const __m512i scaled = _mm512_maskz_srlv_epi64(
            0xFF, _mm512_sub_epi64(value, look_up(subtracted_, row)), look_up(shift_, row));
        const __m512i stay = _mm512_and_si512(scaled, look_up(stay_, row));
        const __m512i move = _mm512_and_si512(scaled, look_up(move_, row));
        _mm512_store_si512(block.bits.data(),
                           _mm512_or_si512(stay, _mm512_maskz_slli_epi64(0xFF, move, 4)));
        _mm512_store_si512(block.keep.data(), look_up(keep_, row));
        const __m512i at =
            _mm512_mask_blend_epi64(fields, sinks_, _mm512_add_epi64(offset, starts_));
        _mm512_store_si512(block.at.data(), at);
        if constexpr (prefetching) {
            // From the lanes: the store just made would reach 8-byte reads only slowly. A window's
            // last byte too, for the windows that cross into the next line (1 KiB steps over
            // 16 MiB: 4.3-4.6 ns an entry against 5.0-5.1, writer alone).
            const __m512i last = _mm512_add_epi64(at, _mm512_set1_epi64(7));
            fetch_pair<0>(at);
            fetch_pair<1>(at);
            fetch_pair<2>(at);
            fetch_pair<3>(at);
            fetch_pair<0>(last);
            fetch_pair<1>(last);
            fetch_pair<2>(last);
            fetch_pair<3>(last);
        }
        if constexpr (reading_ahead) {
            // Type 0 starts past every end and ends before every start.
            const __m512i start = _mm512_mask_blend_epi64(fields, _mm512_set1_epi64(-1), offset);
            const __m512i stop = _mm512_maskz_add_epi64(fields, offset, look_up(width_, row));
            // The furthest end of the fields up to each lane, the last lane's furthest of all.
            __m512i reach = _mm512_maskz_max_epu64(0xFF, stop, moved_up<1>(stop));
            reach = _mm512_maskz_max_epu64(0xFF, reach, moved_up<2>(reach));
            reach = _mm512_maskz_max_epu64(0xFF, reach, moved_up<4>(reach));
            block.ascending = _mm512_cmplt_epu64_mask(start, moved_up<1>(reach)) == 0;
            block.apart = _mm512_cmplt_epu64_mask(start, _mm512_set1_epi64(last_)) == 0;
            static_assert(entry_lane[7] == 5, "the last entry's reach is lane 5's");
            last_ = _mm_extract_epi64(lane_pair<2>(reach), 1);
        }
    }

  private:
    __m512i ends_, starts_, sinks_;
    CheckColumn subtracted_;
    CheckColumn shift_ = write_column<&WriteRow::shift>(), stay_ = write_column<&WriteRow::stay>(),
                move_ = write_column<&WriteRow::move>(), keep_ = write_column<&WriteRow::keep>(),
                width_ = write_column<&WriteRow::width>();
    std::int64_t last_ = 0;  // the furthest end of a field in the block planned last
};

// Blocks are planned this many ahead of the one written: by the time the 8-byte reads of a plan's
// lanes come, its vector stores have reached the cache (this processor forwards a vector store to
// a narrower read slowly). The slots go round: each plan takes the slot of the block before the
// one just written, which that write has stored. So many blocks ahead is far enough to fetch lines.
inline constexpr std::size_t blocks_planned_ahead = 7;
inline constexpr std::size_t planned_blocks = blocks_planned_ahead + 1;

// The block read but not yet stored: where its windows lie and what they take.
struct Waiting {
    const WindowBlock* block = nullptr;
    __m512i words;
};

[[gnu::target("avx512f")]] inline void store_waiting(Waiting& waiting) noexcept {
    if (waiting.block != nullptr) store_windows(waiting.block->at, waiting.words);
    waiting.block = nullptr;
}

// Writes block `b`, planned in `w`. Where fields ascend apart, each window's read may come before
// the stores of the windows before it: a window holds its own field and bytes no earlier field
// has, so every byte it reads has the value it would have had, and the windows store in list
// order, each field's last.
template <bool reading_ahead, class Values>
[[gnu::target("avx512f")]] inline void write_block(std::span<std::uint8_t> image, std::size_t end,
                                                   std::span<const Relocation> list,
                                                   const Values& values, std::uint32_t image_base,
                                                   std::uint8_t* sink, std::size_t b,
                                                   const WindowBlock& w,
                                                   Waiting& waiting) noexcept {
    if (w.slow) [[unlikely]] {
        store_waiting(waiting);
        for (std::size_t j = 8 * b; j < 8 * b + 8; ++j)
            write_window(image, end, values.entry(list, j), image_base, sink);
    } else if (reading_ahead && w.ascending) {
        // Read before the waiting block stores where its fields all end before these.
        if (!w.apart) store_waiting(waiting);
        // 0xEA: (held & keep) | bits.
        const __m512i words =
            _mm512_ternarylogic_epi64(read_windows(w.at), _mm512_load_si512(w.keep.data()),
                                      _mm512_load_si512(w.bits.data()), 0xEA);
        store_waiting(waiting);
        waiting = {&w, words};
    } else {
        store_waiting(waiting);
        for (const std::size_t lane : entry_lane) {
            auto* const window = reinterpret_cast<std::uint8_t*>(w.at[lane]);
            store_le<8>(window, (load_le<8>(window) & w.keep[lane]) | w.bits[lane]);
        }
    }
}

template <bool prefetching, bool reading_ahead, class Values>
[[gnu::target("avx512f")]] inline void write_windows_with(std::span<std::uint8_t> image,
                                                          std::span<const Relocation> list,
                                                          const Values& values,
                                                          std::uint32_t image_base) noexcept {
    std::array<std::uint8_t, 8> sink{};
    const std::size_t end = windows_end(image.size());
    WindowPlanner planner(image, image_base, sink.data());
    std::array<WindowBlock, planned_blocks> blocks;
    const std::size_t count = list.size() / 8;
    for (std::size_t b = 0; b < std::min(blocks_planned_ahead, count); ++b)
        planner.plan<prefetching, reading_ahead>(list, 8 * b, values, blocks[b]);
    Waiting waiting{nullptr, _mm512_setzero_si512()};
    std::size_t b = 0;
    // Each step writes a block, then plans the block blocks_planned_ahead on while there is one.
    // (Unrolled a round of the ring at a time, so that each slot was known when compiled, it was
    // no faster in cache and took half as long again streaming over 16 MiB.)
    for (; b + blocks_planned_ahead < count; ++b) {
        write_block<reading_ahead>(image, end, list, values, image_base, sink.data(), b,
                                   blocks[b % planned_blocks], waiting);
        planner.plan<prefetching, reading_ahead>(
            list, 8 * (b + blocks_planned_ahead), values,
            blocks[(b + blocks_planned_ahead) % planned_blocks]);
    }
    for (; b < count; ++b)
        write_block<reading_ahead>(image, end, list, values, image_base, sink.data(), b,
                                   blocks[b % planned_blocks], waiting);
    store_waiting(waiting);
    for (std::size_t j = 8 * count; j < list.size(); ++j)
        write_window(image, end, values.entry(list, j), image_base, sink.data());
}

template <bool prefetching, bool reading_ahead>
[[gnu::target("avx512f")]] inline void write_windows_avx512(std::span<std::uint8_t> image,
                                                            std::span<const Relocation> list,
                                                            std::uint32_t image_base) noexcept {
    write_windows_with<prefetching, reading_ahead>(image, list, OwnValues{}, image_base);
}

// The same bytes for the list with `values` in place of the entries' own.
template <bool prefetching, bool reading_ahead>
[[gnu::target("avx512f")]] inline void write_windows_beside_avx512(
    std::span<std::uint8_t> image, std::span<const Relocation> list, const std::uint64_t* values,
    std::uint32_t image_base) noexcept {
    write_windows_with<prefetching, reading_ahead>(image, list, ValuesBeside{values}, image_base);
}

#endif

}  // namespace quarlin::detail
