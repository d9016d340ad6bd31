#pragma once

// The kernel set for x86-64 processors with AVX2 but not AVX-512: the scalar test pass, and the
// window writers four entries a step (batch_writers_avx2.hpp) where the scalar set takes its window
// writer or fetches ahead; the scalar writers for fields packed close and for lists of one type.

#include <cstddef>
#include <span>

#include "batch_kernel_set.hpp"
#include "batch_tests.hpp"
#include "batch_write.hpp"
#include "batch_writers.hpp"
#include "batch_writers_avx2.hpp"

namespace quarlin::detail {

#if defined(__x86_64__)

inline constexpr NamedWriter avx2_writers[] = {
    {"branch-free", write_without_branches<false>},
    {"prefetching", write_without_branches<true>},
    {"switched", write_switched},
    {"four windows", write_windows_avx2<false>, write_windows_beside_avx2<false>},
    // Fetching the lines of the blocks planned ahead.
    {"four windows prefetching", write_windows_avx2<true>, write_windows_beside_avx2<true>},
    {"one type", write_one_type<false>},
    {"one type prefetching", write_one_type<true>},
};

inline const NamedWriter& avx2_writer_for(std::size_t image_size,
                                          std::span<const Relocation> list) noexcept {
    const Sample sample = sample_of(image_size, list);
    if (sample.one_type) return avx2_writers[image_size > in_cache_size ? 6 : 5];
    switch (sample.spacing) {
        case Spacing::close_apart:
        case Spacing::close:
            return avx2_writers[0];
        case Spacing::far_ascending:
        case Spacing::far:
            return avx2_writers[4];
        case Spacing::spread:
            break;
    }
    return avx2_writers[3];
}

inline constexpr KernelSet avx2_kernels = {
    .name = "avx2",
    .first_failing = first_failing_scalar,
    .writers = avx2_writers,
    .writer_for = avx2_writer_for,
};

#endif

}  // namespace quarlin::detail
