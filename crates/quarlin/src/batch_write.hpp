#pragma once

// How a list's first steps sort it for the writer choice of every kernel set, and writing a list
// that has passed its tests with the writers its set chooses.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "batch_kernel_set.hpp"
#include "batch_writers.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin::detail {

// Steps mostly shorter than a window make each window wait for the one before it, unless those
// fields ascend apart, which a set may read ahead of the stores; steps mostly longer than a few
// lines on an image too large for the caches want lines fetched ahead; others are spread.
enum class Spacing : std::uint8_t { close_apart, close, far, spread };

inline constexpr std::size_t sampled_steps = 64;
inline constexpr std::size_t near_step = 8;
inline constexpr std::size_t far_step = 256;
inline constexpr std::size_t in_cache_size = std::size_t{1} << 20;
inline constexpr std::size_t in_tlb_size = std::size_t{32} << 20;

// Sorted by the first steps from one entry's offset to the next.
inline Spacing spacing_of(std::size_t image_size, std::span<const Relocation> list) noexcept {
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
    if (2 * near > steps) return 2 * near_apart > near ? Spacing::close_apart : Spacing::close;
    if (image_size > in_cache_size && 2 * far > steps) return Spacing::far;
    return Spacing::spread;
}

// Writes every field of a list that has passed its tests with the writer `kernels` chooses.
inline void write_chosen(const KernelSet& kernels, std::span<std::uint8_t> image,
                         std::span<const Relocation> list, std::uint32_t image_base) noexcept {
    kernels.writer_for(image.size(), list).write(image, list, image_base);
}

}  // namespace quarlin::detail
