#pragma once

// The kernel set for x86-64 processors with AVX2 but not AVX-512: the test pass of
// batch_tests_avx2.hpp (lists of one type four lanes at a time, mixed ones eight entries a step,
// half of them in vectors), and the window writers four entries a step (batch_writers_avx2.hpp) for
// fields apart, for packed fields that ascend apart and for most fields far apart; the scalar
// writers for other close fields, for far fields up an image the TLB covers, and for lists of one
// type.

#include <algorithm>
#include <cstddef>
#include <span>

#include "batch_kernel_set.hpp"
#include "batch_tests.hpp"
#include "batch_tests_avx2.hpp"
#include "batch_write.hpp"
#include "batch_writers.hpp"
#include "batch_writers_avx2.hpp"

namespace quarlin::detail {

#if defined(__x86_64__)

inline constexpr NamedWriter avx2_writers[] = {
    {"branch-free", write_without_branches<false>},
    {"prefetching", write_without_branches<true>},
    {"switched", write_switched},
    {"four windows", write_windows_avx2<false, false>, write_windows_beside_avx2<false, false>},
    // Fetching the lines of the blocks planned ahead.
    {"four windows prefetching", write_windows_avx2<true, false>,
     write_windows_beside_avx2<true, false>},
    // Reading a block's windows before the block before it stores, where fields ascend apart.
    {"four windows reading ahead", write_windows_avx2<false, true>,
     write_windows_beside_avx2<false, true>},
    {"one type", write_one_type<false>},
    {"one type prefetching", write_one_type<true>},
};

// Whether fewer than a quarter of the sampled steps go down the image: a list in offset order but
// for the odd entry out of place (type 0's offsets lie anywhere), rather than one at random, whose
// steps go up about half the time and may take Spacing::far_ascending by a few.
inline bool mostly_ascending(std::span<const Relocation> list) noexcept {
    const std::size_t steps = list.empty() ? 0 : std::min(list.size() - 1, sampled_steps);
    std::size_t down = 0;
    for (std::size_t k = 0; k < steps; ++k) {
        const std::size_t i = sampled_step(k, steps, list.size());
        down += list[i].offset < list[i - 1].offset;
    }
    return 4 * down < steps;
}

inline const NamedWriter& avx2_writer_for(std::size_t image_size,
                                          std::span<const Relocation> list) noexcept {
    const Sample sample = sample_of(image_size, list);
    if (sample.one_type) return avx2_writers[image_size > in_cache_size ? 7 : 6];
    switch (sample.spacing) {
        case Spacing::close_apart:
            return avx2_writers[5];
        case Spacing::close:
            return avx2_writers[0];
        // Up an image the TLB covers, the scalar writer fetching ahead keeps more misses in flight
        // (1 KiB steps over 16 MiB: 3.05-3.09 ns an entry against 3.61-3.66); past it, and
        // wherever the steps go down or back and forth, the four windows fetching ahead do (1 KiB
        // steps over 256 MiB: 5.65-5.71 against 7.00-7.12; at random over 16 MiB: 2.42-2.66
        // against 3.59-3.81).
        case Spacing::far_ascending:
            return avx2_writers[image_size <= in_tlb_size && mostly_ascending(list) ? 1 : 4];
        case Spacing::far:
            return avx2_writers[4];
        case Spacing::spread:
            break;
    }
    // Past what the TLB covers, fetching ahead pays whatever the steps (64-byte steps over 256 MiB:
    // 3.29-3.33 ns an entry against 3.83-4.07), while below it it costs (over 16 MiB: 2.32-2.49
    // against 1.79-1.89).
    return avx2_writers[image_size > in_tlb_size ? 4 : 3];
}

inline constexpr KernelSet avx2_kernels = {
    .name = "avx2",
    .first_failing = first_failing_avx2,
    .writers = avx2_writers,
    .writer_for = avx2_writer_for,
};

#endif

}  // namespace quarlin::detail
