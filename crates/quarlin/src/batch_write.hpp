#pragma once

// Which writer apply_relocations takes for a list that has passed its tests, chosen from the list
// itself, and writing with it. Inline, so that the tests and the fuzzer compile the writers in and
// force each one on the same lists, while the shared library exports nothing more.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "batch_writers.hpp"
#include "batch_writers_avx512.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin::detail {

enum class Writer : std::uint8_t {
    branch_free,  // four stores an entry, three into a sink: for fields packed close together
    prefetching,  // the same, fetching the line of the entry some places ahead
    switched,     // one store an entry through a switch on the type, fetching ahead
    windowed,     // one 8-byte read and store an entry, for fields that lie apart
    // The same eight entries a step with AVX-512, fetching ahead, and reading a block's windows
    // before the block before it stores; the scalar windows where the processor lacks it.
    eight_windows,
    eight_windows_prefetching,
    eight_windows_reading_ahead,
};
inline constexpr Writer every_writer[] = {Writer::branch_free,
                                          Writer::prefetching,
                                          Writer::switched,
                                          Writer::windowed,
                                          Writer::eight_windows,
                                          Writer::eight_windows_prefetching,
                                          Writer::eight_windows_reading_ahead};

// Chooses by the first steps from one entry's offset to the next. Steps mostly shorter than a
// window make each window wait for the one before it: where those fields ascend apart, eight at a
// time can read ahead of the stores; else they get the sink stores. Steps mostly longer than a few
// lines on an image too large for the caches get a writer that fetches ahead; others the windows.
inline constexpr std::size_t sampled_steps = 64;
inline constexpr std::size_t near_step = 8;
inline constexpr std::size_t far_step = 256;
inline constexpr std::size_t in_cache_size = std::size_t{1} << 20;
inline constexpr std::size_t in_tlb_size = std::size_t{32} << 20;

inline Writer writer_for(std::size_t image_size, std::span<const Relocation> list,
                         bool eight_at_once) noexcept {
    // A list of fewer than two entries takes no step, and is read no further than its size.
    const std::size_t steps = list.empty() ? 0 : std::min(list.size() - 1, sampled_steps);
    std::size_t near = 0, near_apart = 0, far = 0;
    for (std::size_t i = 1; i <= steps; ++i) {
        const std::size_t from = list[i - 1].offset, to = list[i].offset;
        const std::size_t step = from > to ? from - to : to - from;
        near += step < near_step;
        near_apart += step < near_step && to >= from && step >= write_row(list[i - 1].type).width;
        far += step > far_step;
    }
    if (2 * near > steps)
        return eight_at_once && 2 * near_apart > near ? Writer::eight_windows_reading_ahead
                                                      : Writer::branch_free;
    if (image_size > in_cache_size && 2 * far > steps) {
        if (eight_at_once) return Writer::eight_windows_prefetching;
        return image_size > in_tlb_size ? Writer::switched : Writer::prefetching;
    }
    return eight_at_once ? Writer::eight_windows : Writer::windowed;
}

// Writes every field of a list that has passed its tests with the writer given.
inline void write_with(Writer writer, std::span<std::uint8_t> image,
                       std::span<const Relocation> list, std::uint32_t image_base) {
    switch (writer) {
        case Writer::branch_free:
            return write_without_branches<false>(image, list, image_base);
        case Writer::prefetching:
            return write_without_branches<true>(image, list, image_base);
        case Writer::switched:
            return write_switched(image, list, image_base);
        case Writer::windowed:
            return write_windows(image, list, image_base);
        case Writer::eight_windows:
        case Writer::eight_windows_prefetching:
        case Writer::eight_windows_reading_ahead:
#if defined(__x86_64__)
            if (has_avx512()) {
                if (writer == Writer::eight_windows)
                    return write_windows_avx512<false, false>(image, list, image_base);
                if (writer == Writer::eight_windows_prefetching)
                    return write_windows_avx512<true, false>(image, list, image_base);
                return write_windows_avx512<false, true>(image, list, image_base);
            }
#endif
            return write_windows(image, list, image_base);
    }
}

}  // namespace quarlin::detail
