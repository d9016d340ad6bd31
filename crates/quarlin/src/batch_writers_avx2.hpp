#pragma once

// The window writer of batch_writers.hpp four entries a step with AVX2, where the processor has
// it: each entry's window and bits worked out four at a time with the type's constants looked up
// as bytes, planned some blocks ahead, then four plain 8-byte reads and stores in list order, so
// that it writes the same bytes as the scalar writer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "batch_writers.hpp"
#include "quarlin/relocation.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarlin::detail {

#if defined(__x86_64__)

static_assert(sizeof(Relocation) == 24 && offsetof(Relocation, offset) == 0 &&
                  offsetof(Relocation, type) == 8 && offsetof(Relocation, value) == 16,
              "four entries are three vectors of offset, type, value words");

// Four entries are 12 words in three vectors: entry i's word `word` (0 offset, 1 type, 2 value) is
// word 3i + word, lane (3i + word) % 4 of vector (3i + word) / 4, and no two entries share a lane.
// The 32-bit lanes a blend takes from vector `vector` for word `word`.
constexpr int quad_blend(int word, int vector) noexcept {
    int lanes = 0;
    for (int entry = 0; entry < 4; ++entry)
        if ((3 * entry + word) / 4 == vector) lanes |= 3 << 2 * ((3 * entry + word) % 4);
    return lanes;
}

// The permute that brings entry i's word to lane i.
constexpr int quad_order(int word) noexcept {
    int order = 0;
    for (int entry = 0; entry < 4; ++entry) order |= (3 * entry + word) % 4 << 2 * entry;
    return order;
}

template <int word>
[[gnu::target("avx2")]] inline __m256i quad_word(__m256i a, __m256i b, __m256i c) noexcept {
    const __m256i gathered =
        _mm256_blend_epi32(_mm256_blend_epi32(a, b, quad_blend(word, 1)), c, quad_blend(word, 2));
    return _mm256_permute4x64_epi64(gathered, quad_order(word));
}

// What the quad writer needs of a type's row, in one byte: the shift in bits 0-2, then whether it
// has a field, subtracts the base, and splits as the run type does.
constexpr std::uint8_t quad_flags(const WriteRow& row) noexcept {
    return std::uint8_t(row.shift | (row.has_field != 0) << 3 | (row.base_mask != 0) << 4 |
                        (row.move != 0) << 5);
}
static_assert(
    [] {
        for (const WriteRow& row : write_rows) {
            const bool split = row.stay == 0x0FFF && row.move == 0xF000;
            const bool whole = row.stay == ~std::uint64_t{0} && row.move == 0;
            if (row.has_field == 0) continue;  // written into a sink
            if (row.shift > 7 || (row.base_mask != 0 && row.base_mask != 0xFFFF'FFFF) ||
                !(split || whole))
                return false;
        }
        return true;
    }(),
    "every row's shift, base and split fit the quad writer's flags");

// The flags of type numbers 0-15 and 16-31, each table twice, one for each half of a vector.
template <std::size_t first>
inline constexpr std::array<std::uint8_t, 32> quad_flag_table = [] {
    std::array<std::uint8_t, 32> table{};
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = quad_flags(write_rows[first + i % 16]);
    return table;
}();

[[gnu::target("avx2")]] inline __m256i load_table(
    const std::array<std::uint8_t, 32>& bytes) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes.data()));
}

// The flags of each lane's type, in the lane's low byte: one byte shuffle for each table, the
// type moved so that the other table's numbers have their top bit set and look up 0.
[[gnu::target("avx2")]] inline __m256i quad_flags_of(__m256i type) noexcept {
    const __m256i number = _mm256_and_si256(type, _mm256_set1_epi64x(write_row_count - 1));
    const __m256i low = _mm256_shuffle_epi8(load_table(quad_flag_table<0>),
                                            _mm256_add_epi8(number, _mm256_set1_epi8(0x70)));
    const __m256i high = _mm256_shuffle_epi8(load_table(quad_flag_table<16>),
                                             _mm256_sub_epi8(number, _mm256_set1_epi8(16)));
    return _mm256_and_si256(_mm256_or_si256(low, high), _mm256_set1_epi64x(0xFF));
}

// Flag `bit` of each lane as its sign, which the blends and mask moves read.
template <int bit>
[[gnu::target("avx2")]] inline __m256d flag_sign(__m256i flags) noexcept {
    return _mm256_castsi256_pd(_mm256_slli_epi64(flags, 63 - bit));
}

[[gnu::target("avx2")]] inline __m256i select(__m256i otherwise, __m256i chosen,
                                              __m256d sign) noexcept {
    return _mm256_castpd_si256(
        _mm256_blendv_pd(_mm256_castsi256_pd(otherwise), _mm256_castsi256_pd(chosen), sign));
}

// Where the quad writer takes each entry's value: from the entry itself, or from values beside
// the list in list order (a REL list's sums).
struct QuadOwnValues {
    Relocation entry(std::span<const Relocation> list, std::size_t i) const noexcept {
        return list[i];
    }
    [[gnu::target("avx2")]] __m256i four(std::size_t, __m256i own) const noexcept { return own; }
};

struct QuadValuesBeside {
    const std::uint64_t* values;
    Relocation entry(std::span<const Relocation> list, std::size_t i) const noexcept {
        return {list[i].offset, list[i].type, values[i]};
    }
    [[gnu::target("avx2")]] __m256i four(std::size_t first, __m256i) const noexcept {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + first));
    }
};

// Four entries' windows, planned before they are written, in list order.
struct alignas(64) QuadBlock {
    std::array<std::uintptr_t, 4> at;
    std::array<std::uint64_t, 4> bits;
    bool slow;  // a field within 8 bytes of the image's end: entry by entry instead
};

class QuadPlanner {
  public:
    [[gnu::target("avx2")]] QuadPlanner(std::span<std::uint8_t> image, std::uint32_t image_base,
                                        std::uint8_t* sink) noexcept
        : ends_(_mm256_set1_epi64x(std::int64_t(windows_end(image.size()) ^ sign_bit))),
          starts_(_mm256_set1_epi64x(std::int64_t(reinterpret_cast<std::uintptr_t>(image.data())))),
          sinks_(_mm256_set1_epi64x(std::int64_t(reinterpret_cast<std::uintptr_t>(sink)))),
          base_(_mm256_set1_epi64x(image_base)) {}

    template <bool prefetching, class Values>
    [[gnu::target("avx2")]] void plan(std::span<const Relocation> list, std::size_t first,
                                      const Values& values, QuadBlock& block) const noexcept {
        const auto* words = reinterpret_cast<const __m256i*>(list.data() + first);
        const __m256i a = _mm256_loadu_si256(words);
        const __m256i b = _mm256_loadu_si256(words + 1);
        const __m256i c = _mm256_loadu_si256(words + 2);
        const __m256i offset = quad_word<0>(a, b, c);
        const __m256i value = values.four(first, quad_word<2>(a, b, c));
        const __m256i flags = quad_flags_of(quad_word<1>(a, b, c));
        const __m256d has_field = flag_sign<3>(flags);
        // Unsigned offset < end, as signed numbers with their top bits turned.
        const __m256i inside = _mm256_cmpgt_epi64(
            ends_, _mm256_xor_si256(offset, _mm256_set1_epi64x(std::int64_t(sign_bit))));
        block.slow =
            _mm256_movemask_pd(_mm256_andnot_pd(_mm256_castsi256_pd(inside), has_field)) != 0;
        const __m256i subtracted = select(_mm256_setzero_si256(), base_, flag_sign<4>(flags));
        const __m256i scaled = _mm256_srlv_epi64(_mm256_sub_epi64(value, subtracted),
                                                 _mm256_and_si256(flags, _mm256_set1_epi64x(7)));
        const __m256i split = _mm256_or_si256(
            _mm256_and_si256(scaled, _mm256_set1_epi64x(0x0FFF)),
            _mm256_slli_epi64(_mm256_and_si256(scaled, _mm256_set1_epi64x(0xF000)), 4));
        _mm256_store_si256(reinterpret_cast<__m256i*>(block.bits.data()),
                           select(scaled, split, flag_sign<5>(flags)));
        const __m256i at = select(sinks_, _mm256_add_epi64(offset, starts_), has_field);
        _mm256_store_si256(reinterpret_cast<__m256i*>(block.at.data()), at);
        if constexpr (prefetching) {
            // From the lanes, as the store just made would reach 8-byte reads only slowly; a
            // window's last byte too, for the windows that cross into the next line.
            const __m256i last = _mm256_add_epi64(at, _mm256_set1_epi64x(7));
            fetch_lanes(at);
            fetch_lanes(last);
        }
    }

  private:
    static constexpr std::uint64_t sign_bit = std::uint64_t{1} << 63;

    [[gnu::target("avx2")]] static void fetch_lanes(__m256i lines) noexcept {
        const __m128i low = _mm256_castsi256_si128(lines);
        const __m128i high = _mm256_extracti128_si256(lines, 1);
        __builtin_prefetch(reinterpret_cast<const void*>(_mm_cvtsi128_si64(low)), 1);
        __builtin_prefetch(reinterpret_cast<const void*>(_mm_extract_epi64(low, 1)), 1);
        __builtin_prefetch(reinterpret_cast<const void*>(_mm_cvtsi128_si64(high)), 1);
        __builtin_prefetch(reinterpret_cast<const void*>(_mm_extract_epi64(high, 1)), 1);
    }

    __m256i ends_, starts_, sinks_, base_;
};

// Blocks are planned this many ahead of the one written, so that the plan's vector stores have
// reached the cache when its 8-byte reads come, and the lines fetched have arrived.
inline constexpr std::size_t quads_planned_ahead = 15;
inline constexpr std::size_t planned_quads = quads_planned_ahead + 1;

// The bits of each type's window that keep their value, by type number.
inline constexpr std::array<std::uint64_t, write_row_count> quad_keep = [] {
    std::array<std::uint64_t, write_row_count> keep{};
    for (std::size_t type = 0; type < keep.size(); ++type) keep[type] = write_rows[type].keep;
    return keep;
}();

// Writes the four entries from `first` on, planned in `block`, in list order: each window read
// after the stores before it.
template <class Values>
inline void write_quad(std::span<std::uint8_t> image, std::size_t end,
                       std::span<const Relocation> list, const Values& values,
                       std::uint32_t image_base, std::uint8_t* sink, std::size_t first,
                       const QuadBlock& block) noexcept {
    if (block.slow) [[unlikely]] {
        for (std::size_t j = first; j < first + 4; ++j)
            write_window(image, end, values.entry(list, j), image_base, sink);
        return;
    }
    for (std::size_t lane = 0; lane < 4; ++lane) {
        auto* const window = reinterpret_cast<std::uint8_t*>(block.at[lane]);
        const std::uint64_t keep = quad_keep[list[first + lane].type & (write_row_count - 1)];
        store_le<8>(window, (load_le<8>(window) & keep) | block.bits[lane]);
    }
}

template <bool prefetching, class Values>
[[gnu::target("avx2")]] inline void write_quads_with(std::span<std::uint8_t> image,
                                                     std::span<const Relocation> list,
                                                     const Values& values,
                                                     std::uint32_t image_base) noexcept {
    std::array<std::uint8_t, 8> sink{};
    const std::size_t end = windows_end(image.size());
    const QuadPlanner planner(image, image_base, sink.data());
    std::array<QuadBlock, planned_quads> blocks;
    const std::size_t count = list.size() / 4;
    for (std::size_t q = 0; q < std::min(quads_planned_ahead, count); ++q)
        planner.plan<prefetching>(list, 4 * q, values, blocks[q]);
    std::size_t q = 0;
    for (; q + quads_planned_ahead < count; ++q) {
        write_quad(image, end, list, values, image_base, sink.data(), 4 * q,
                   blocks[q % planned_quads]);
        planner.plan<prefetching>(list, 4 * (q + quads_planned_ahead), values,
                                  blocks[(q + quads_planned_ahead) % planned_quads]);
    }
    for (; q < count; ++q)
        write_quad(image, end, list, values, image_base, sink.data(), 4 * q,
                   blocks[q % planned_quads]);
    for (std::size_t j = 4 * count; j < list.size(); ++j)
        write_window(image, end, values.entry(list, j), image_base, sink.data());
}

template <bool prefetching>
[[gnu::target("avx2")]] inline void write_windows_avx2(std::span<std::uint8_t> image,
                                                       std::span<const Relocation> list,
                                                       std::uint32_t image_base) noexcept {
    write_quads_with<prefetching>(image, list, QuadOwnValues{}, image_base);
}

// The same bytes for the list with `values` in place of the entries' own.
template <bool prefetching>
[[gnu::target("avx2")]] inline void write_windows_beside_avx2(std::span<std::uint8_t> image,
                                                              std::span<const Relocation> list,
                                                              const std::uint64_t* values,
                                                              std::uint32_t image_base) noexcept {
    write_quads_with<prefetching>(image, list, QuadValuesBeside{values}, image_base);
}

#endif

}  // namespace quarlin::detail
