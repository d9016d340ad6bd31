#pragma once

// How a sample of a list's steps and types sorts it for the writer choice of every kernel set, and
// writing a list that has passed its tests, part by part, with the writers its set chooses.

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

// What a set chooses a part's writer by: its spacing, and whether every entry sampled is of the
// part's first entry's type.
struct Sample {
    Spacing spacing;
    bool one_type;
};

// A list is written in parts of this many entries, each with the writer its own sample suits, so
// that a list whose first entries are laid out otherwise than the rest misleads one part at most.
inline constexpr std::size_t part_size = 1024;
inline constexpr std::size_t sampled_steps = 64;
inline constexpr std::size_t near_step = 8;
inline constexpr std::size_t far_step = 256;
inline constexpr std::size_t in_cache_size = std::size_t{1} << 20;
inline constexpr std::size_t in_tlb_size = std::size_t{32} << 20;

// Sorted by the part's first steps from one entry's offset to the next, read in order as the
// writer reads them next (sampled further apart, over 16 MiB they cost a fifth of the writing).
inline Sample sample_of(std::size_t image_size, std::span<const Relocation> part) noexcept {
    // A part of fewer than two entries takes no step, and is read no further than its size.
    const std::size_t steps = part.empty() ? 0 : std::min(part.size() - 1, sampled_steps);
    const std::uint32_t type = part.empty() ? 0 : part[0].type;
    std::size_t near = 0, near_apart = 0, far = 0, other_type = 0;
    for (std::size_t i = 1; i <= steps; ++i) {
        const std::size_t from = part[i - 1].offset, to = part[i].offset;
        const std::size_t step = from > to ? from - to : to - from;
        near += step < near_step;
        near_apart += step < near_step && to >= from && step >= write_row(part[i - 1].type).width;
        far += step > far_step;
        other_type += part[i].type != type;
    }
    const bool one_type = other_type == 0;
    if (2 * near > steps)
        return {2 * near_apart > near ? Spacing::close_apart : Spacing::close, one_type};
    if (image_size > in_cache_size && 2 * far > steps) return {Spacing::far, one_type};
    return {Spacing::spread, one_type};
}

// Writes every field of a list that has passed its tests, part by part, each with the writer
// `kernels` chooses for it: the same bytes, since every writer is exact in list order.
inline void write_chosen(const KernelSet& kernels, std::span<std::uint8_t> image,
                         std::span<const Relocation> list, std::uint32_t image_base) noexcept {
    for (std::size_t start = 0; start < list.size(); start += part_size) {
        const auto part = list.subspan(start, std::min(part_size, list.size() - start));
        kernels.writer_for(image.size(), part).write(image, part, image_base);
    }
}

}  // namespace quarlin::detail
