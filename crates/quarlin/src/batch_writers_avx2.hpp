#pragma once

// The window writer of batch_writers.hpp four entries a step with AVX2, where the processor has
// it: each entry's window and bits worked out four at a time with the type's constants looked up
// as bytes, planned some blocks ahead, then four plain 8-byte reads and stores in list order, so
// that it writes the same bytes as the scalar writer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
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
    // Named constants: unoptimised, the intrinsics are macros that take only constant expressions.
    constexpr int from_b = quad_blend(word, 1), from_c = quad_blend(word, 2);
    constexpr int order = quad_order(word);
    const __m256i gathered = _mm256_blend_epi32(_mm256_blend_epi32(a, b, from_b), c, from_c);
    return _mm256_permute4x64_epi64(gathered, order);
}

// The field's width as a power of two: 0-3 for 1-8 bytes.
constexpr unsigned width_power(std::uint64_t width) noexcept {
    return width == 8 ? 3 : width == 4 ? 2 : width == 2 ? 1 : 0;
}

// What the quad writer needs of a type's row, in one byte: the shift in bits 0-2, then whether it
// has a field, subtracts the base, and splits as the run type does, and its width's power in the
// top two.
constexpr std::uint8_t quad_flags(const WriteRow& row) noexcept {
    return std::uint8_t(row.shift | (row.has_field != 0) << 3 | (row.base_mask != 0) << 4 |
                        (row.move != 0) << 5 | width_power(row.width) << 6);
}
static_assert(
    [] {
        for (const WriteRow& row : write_rows) {
            const bool split = row.stay == 0x0FFF && row.move == 0xF000;
            const bool whole = row.stay == ~std::uint64_t{0} && row.move == 0;
            if (row.has_field == 0) continue;  // written into a sink
            if (row.shift > 7 || std::uint64_t{1} << width_power(row.width) != row.width ||
                (row.base_mask != 0 && row.base_mask != 0xFFFF'FFFF) || !(split || whole))
                return false;
        }
        return true;
    }(),
    "every row's shift, base, split and width fit the quad writer's flags");

// By type number modulo 16, the flags of numbers 0-15, and those of 16-31 xor those 16 below them;
// each table twice, one for each half of a vector.
template <bool high>
inline constexpr std::array<std::uint8_t, 32> quad_flag_table = [] {
    std::array<std::uint8_t, 32> table{};
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = std::uint8_t(quad_flags(write_rows[i % 16]) ^
                                (high ? quad_flags(write_rows[16 + i % 16]) : 0));
    return table;
}();
static_assert(quad_flags(write_rows[0]) == 0, "type 0 has no flags, so no other byte has any");

[[gnu::target("avx2")]] inline __m256i load_table(
    const std::array<std::uint8_t, 32>& bytes) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes.data()));
}

// The flags of each lane's type in the lane's low byte, its other bytes 0 (they look up type 0): a
// byte shuffle of each table, the second's by the number less 16, which has its top bit set and
// looks up 0 for numbers below 16.
[[gnu::target("avx2")]] inline __m256i quad_flags_of(__m256i type) noexcept {
    const __m256i number = _mm256_and_si256(type, _mm256_set1_epi64x(write_row_count - 1));
    const __m256i low = _mm256_shuffle_epi8(load_table(quad_flag_table<false>), number);
    const __m256i high = _mm256_shuffle_epi8(load_table(quad_flag_table<true>),
                                             _mm256_sub_epi8(number, _mm256_set1_epi8(16)));
    return _mm256_xor_si256(low, high);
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
    bool slow;       // a field within 8 bytes of the image's end: entry by entry instead
    bool ascending;  // the fields ascend apart (type 0 left out)
    bool apart;      // and start at or after the furthest end of the block planned before
};

// Each lane given the lane before it, lane 0 given `first`.
[[gnu::target("avx2")]] inline __m256i lane_before(__m256i lanes, __m256i first) noexcept {
    return _mm256_blend_epi32(_mm256_permute4x64_epi64(lanes, 0x90), first, 0x03);
}

// The larger of each lane's two, as signed numbers.
[[gnu::target("avx2")]] inline __m256i larger(__m256i a, __m256i b) noexcept {
    return select(a, b, _mm256_castsi256_pd(_mm256_cmpgt_epi64(b, a)));
}

class QuadPlanner {
  public:
    [[gnu::target("avx2")]] QuadPlanner(std::span<std::uint8_t> image, std::uint32_t image_base,
                                        std::uint8_t* sink) noexcept
        : last_start_(_mm256_set1_epi64x(std::int64_t(image.size()) - 8)),
          starts_(_mm256_set1_epi64x(std::int64_t(reinterpret_cast<std::uintptr_t>(image.data())))),
          sinks_(_mm256_set1_epi64x(std::int64_t(reinterpret_cast<std::uintptr_t>(sink)))),
          base_(_mm256_set1_epi64x(image_base)) {}

    template <bool prefetching, bool reading_ahead, class Values>
    [[gnu::target("avx2")]] void plan(std::span<const Relocation> list, std::size_t first,
                                      const Values& values, QuadBlock& block) noexcept {
        const auto* words = reinterpret_cast<const __m256i*>(list.data() + first);
        const __m256i a = _mm256_loadu_si256(words);
        const __m256i b = _mm256_loadu_si256(words + 1);
        const __m256i c = _mm256_loadu_si256(words + 2);
        const __m256i offset = quad_word<0>(a, b, c);
        const __m256i value = values.four(first, quad_word<2>(a, b, c));
        const __m256i flags = quad_flags_of(quad_word<1>(a, b, c));
        const __m256d has_field = flag_sign<3>(flags);
        // A window past the last whole one, as signed numbers: a field's offset lies inside the
        // image, and every offset is past the last window of an image shorter than one.
        const __m256i past = _mm256_cmpgt_epi64(offset, last_start_);
        block.slow = _mm256_movemask_pd(_mm256_and_pd(_mm256_castsi256_pd(past), has_field)) != 0;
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
        if constexpr (reading_ahead) {
            // As signed numbers, since a field lies inside the image. Type 0 starts past every end
            // and ends before every start.
            const __m256i width =
                _mm256_sllv_epi64(_mm256_set1_epi64x(1), _mm256_srli_epi64(flags, 6));
            const __m256i start = select(
                _mm256_set1_epi64x(std::numeric_limits<std::int64_t>::max()), offset, has_field);
            const __m256i stop =
                select(_mm256_setzero_si256(), _mm256_add_epi64(offset, width), has_field);
            // The furthest end of the fields up to each lane.
            const __m256i zero = _mm256_setzero_si256();
            __m256i reach = larger(stop, lane_before(stop, zero));
            reach = larger(reach,
                           _mm256_blend_epi32(_mm256_permute4x64_epi64(reach, 0x40), zero, 0x0F));
            const __m256i before = lane_before(reach, zero);
            block.ascending =
                _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(before, start))) == 0;
            block.apart = _mm256_movemask_pd(_mm256_castsi256_pd(
                              _mm256_cmpgt_epi64(_mm256_set1_epi64x(last_), start))) == 0;
            last_ = _mm256_extract_epi64(reach, 3);
        }
    }

  private:
    [[gnu::target("avx2")]] static void fetch_lanes(__m256i lines) noexcept {
        const __m128i low = _mm256_castsi256_si128(lines);
        const __m128i high = _mm256_extracti128_si256(lines, 1);
        __builtin_prefetch(reinterpret_cast<const void*>(_mm_cvtsi128_si64(low)), 1);
        __builtin_prefetch(reinterpret_cast<const void*>(_mm_extract_epi64(low, 1)), 1);
        __builtin_prefetch(reinterpret_cast<const void*>(_mm_cvtsi128_si64(high)), 1);
        __builtin_prefetch(reinterpret_cast<const void*>(_mm_extract_epi64(high, 1)), 1);
    }

    __m256i last_start_, starts_, sinks_, base_;
    std::int64_t last_ = 0;  // the furthest end of a field in the block planned last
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

inline std::uint64_t quad_keep_of(std::span<const Relocation> list, std::size_t i) noexcept {
    return quad_keep[list[i].type & (write_row_count - 1)];
}

// The block read but not yet stored: where its windows lie and what they take.
struct WaitingQuad {
    const QuadBlock* block = nullptr;
    std::array<std::uint64_t, 4> words;

    void store() noexcept {
        if (block != nullptr)
            for (std::size_t lane = 0; lane < 4; ++lane)
                store_le<8>(reinterpret_cast<std::uint8_t*>(block->at[lane]), words[lane]);
        block = nullptr;
    }
};

// Writes the four entries from `first` on, planned in `block`, in list order: each window read
// after the stores before it, or where the fields ascend apart, before them, as the AVX-512 writer
// reading ahead does (batch_writers_avx512.hpp says why that is exact).
template <bool reading_ahead, class Values>
inline void write_quad(std::span<std::uint8_t> image, std::size_t end,
                       std::span<const Relocation> list, const Values& values,
                       std::uint32_t image_base, std::uint8_t* sink, std::size_t first,
                       const QuadBlock& block, WaitingQuad& waiting) noexcept {
    if (block.slow) [[unlikely]] {
        if constexpr (reading_ahead) waiting.store();
        for (std::size_t j = first; j < first + 4; ++j)
            write_window(image, end, values.entry(list, j), image_base, sink);
    } else if (reading_ahead && block.ascending) {
        if (!block.apart) waiting.store();
        std::array<std::uint64_t, 4> words;
        for (std::size_t lane = 0; lane < 4; ++lane)
            words[lane] = (load_le<8>(reinterpret_cast<std::uint8_t*>(block.at[lane])) &
                           quad_keep_of(list, first + lane)) |
                          block.bits[lane];
        waiting.store();
        waiting = {&block, words};
    } else {
        if constexpr (reading_ahead) waiting.store();
        for (std::size_t lane = 0; lane < 4; ++lane) {
            auto* const window = reinterpret_cast<std::uint8_t*>(block.at[lane]);
            store_le<8>(window,
                        (load_le<8>(window) & quad_keep_of(list, first + lane)) | block.bits[lane]);
        }
    }
}

template <bool prefetching, bool reading_ahead, class Values>
[[gnu::target("avx2")]] inline void write_quads_with(std::span<std::uint8_t> image,
                                                     std::span<const Relocation> list,
                                                     const Values& values,
                                                     std::uint32_t image_base) noexcept {
    std::array<std::uint8_t, 8> sink{};
    const std::size_t end = windows_end(image.size());
    QuadPlanner planner(image, image_base, sink.data());
    std::array<QuadBlock, planned_quads> blocks;
    const std::size_t count = list.size() / 4;
    for (std::size_t q = 0; q < std::min(quads_planned_ahead, count); ++q)
        planner.plan<prefetching, reading_ahead>(list, 4 * q, values, blocks[q]);
    WaitingQuad waiting;
    std::size_t q = 0;
    // The slot a plan takes is that of the block before the one just written, which that write
    // has stored, or read and left waiting: the write of the block after it stores it.
    for (; q + quads_planned_ahead < count; ++q) {
        write_quad<reading_ahead>(image, end, list, values, image_base, sink.data(), 4 * q,
                                  blocks[q % planned_quads], waiting);
        planner.plan<prefetching, reading_ahead>(list, 4 * (q + quads_planned_ahead), values,
                                                 blocks[(q + quads_planned_ahead) % planned_quads]);
    }
    for (; q < count; ++q)
        write_quad<reading_ahead>(image, end, list, values, image_base, sink.data(), 4 * q,
                                  blocks[q % planned_quads], waiting);
    waiting.store();
    for (std::size_t j = 4 * count; j < list.size(); ++j)
        write_window(image, end, values.entry(list, j), image_base, sink.data());
}

template <bool prefetching, bool reading_ahead>
[[gnu::target("avx2")]] inline void write_windows_avx2(std::span<std::uint8_t> image,
                                                       std::span<const Relocation> list,
                                                       std::uint32_t image_base) noexcept {
    write_quads_with<prefetching, reading_ahead>(image, list, QuadOwnValues{}, image_base);
}

// The same bytes for the list with `values` in place of the entries' own.
template <bool prefetching, bool reading_ahead>
[[gnu::target("avx2")]] inline void write_windows_beside_avx2(std::span<std::uint8_t> image,
                                                              std::span<const Relocation> list,
                                                              const std::uint64_t* values,
                                                              std::uint32_t image_base) noexcept {
    write_quads_with<prefetching, reading_ahead>(image, list, QuadValuesBeside{values}, image_base);
}

#endif

}  // namespace quarlin::detail
