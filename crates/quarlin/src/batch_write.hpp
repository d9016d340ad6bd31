#pragma once

// How a sample of a list's steps and types sorts it for the writer choice of every kernel set, and
// writing a list that has passed its tests with the writer its set chooses.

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
// lines on an image too large for the caches want lines fetched ahead, most of them up the image
// or not; others are spread.
enum class Spacing : std::uint8_t { close_apart, close, far_ascending, far, spread };

// What a set chooses a list's writer by: its spacing, and whether every entry sampled is of the
// list's first entry's type.
struct Sample {
    Spacing spacing;
    bool one_type;
};

inline constexpr std::size_t sampled_steps = 64;
inline constexpr std::size_t near_step = 8;
inline constexpr std::size_t far_step = 256;
inline constexpr std::size_t in_cache_size = std::size_t{1} << 20;
inline constexpr std::size_t in_tlb_size = std::size_t{32} << 20;

// The step sampled `k`-th of `steps` in a list of `size` entries: from entry i - 1 to entry i,
// spread evenly over the list, so that no stretch of it, its start included, decides alone.
constexpr std::size_t sampled_step(std::size_t k, std::size_t steps, std::size_t size) noexcept {
    return 1 + k * (size - 1) / steps;
}

// Sorted by sampled_steps steps from one entry's offset to the next, every step of a short list.
// (Written in parts, each sorted by its own first steps, mixed lists took a tenth longer in cache
// and a quarter longer over 16 MiB.)
inline Sample sample_of(std::size_t image_size, std::span<const Relocation> list) noexcept {
    // A list of fewer than two entries takes no step, and is read no further than its size.
    const std::size_t steps = list.empty() ? 0 : std::min(list.size() - 1, sampled_steps);
    const std::uint32_t type = list.empty() ? 0 : list[0].type;
    std::size_t near = 0, near_apart = 0, far = 0, far_up = 0, other_type = 0;
    for (std::size_t k = 0; k < steps; ++k) {
        const std::size_t i = sampled_step(k, steps, list.size());
        const std::size_t from = list[i - 1].offset, to = list[i].offset;
        const std::size_t step = from > to ? from - to : to - from;
        near += step < near_step;
        near_apart += step < near_step && to >= from && step >= write_row(list[i - 1].type).width;
        far += step > far_step;
        far_up += step > far_step && to >= from;
        other_type += list[i].type != type;
    }
    const bool one_type = other_type == 0;
    if (2 * near > steps)
        return {2 * near_apart > near ? Spacing::close_apart : Spacing::close, one_type};
    if (image_size > in_cache_size && 2 * far > steps)
        return {2 * far_up > far ? Spacing::far_ascending : Spacing::far, one_type};
    return {Spacing::spread, one_type};
}

// Whether the loop of one type should fetch ahead: past the last-level cache, or where far steps
// mostly go down the image, which no fetcher of the processor's follows. Field20 over 16 MiB at
// 64-byte steps took 0.83-1.06 ns an entry not fetching against 1.17-1.74 fetching, at 1 KiB
// steps up 1.97-2.04 against 3.62-3.99; at random 1.45-1.48 fetching against 1.54-1.60, and over
// 32 MiB at random 2.32-2.47 against 2.99-3.20.
inline bool one_type_fetches_ahead(std::size_t image_size, Spacing spacing) noexcept {
    return image_size > in_tlb_size || (image_size > in_cache_size && spacing == Spacing::far);
}

// Writes every field of a list that has passed its tests with the writer `kernels` chooses.
inline void write_chosen(const KernelSet& kernels, std::span<std::uint8_t> image,
                         std::span<const Relocation> list, std::uint32_t image_base) noexcept {
    kernels.writer_for(image.size(), list).write(image, list, image_base);
}

}  // namespace quarlin::detail
