#pragma once

// The kernel set for x86-64 processors with AVX-512: the test pass and window writers eight
// entries a step (batch_tests_avx512.hpp, which tests lists of one type with
// batch_tests_one_type.hpp, and batch_writers_avx512.hpp), with the scalar branch-free writer for
// fields that overlap and the scalar loops that write lists of one type.

#include <cstddef>
#include <span>

#include "batch_kernel_set.hpp"
#include "batch_tests_avx512.hpp"
#include "batch_write.hpp"
#include "batch_writers.hpp"
#include "batch_writers_avx512.hpp"

namespace quarlin::detail {

#if defined(__x86_64__)

inline constexpr NamedWriter avx512_writers[] = {
    {"branch-free", write_without_branches<false>},
    {"eight windows", write_windows_avx512<false, false>,
     write_windows_beside_avx512<false, false>},
    // Fetching the lines of the blocks planned ahead.
    {"eight windows prefetching", write_windows_avx512<true, false>,
     write_windows_beside_avx512<true, false>},
    // Reading a block's windows before the block before it stores, where fields ascend apart.
    {"eight windows reading ahead", write_windows_avx512<false, true>,
     write_windows_beside_avx512<false, true>},
    {"one type", write_one_type<false>},
    {"one type prefetching", write_one_type<true>},
};

inline const NamedWriter& avx512_writer_for(std::size_t image_size,
                                            std::span<const Relocation> list) noexcept {
    const Sample sample = sample_of(image_size, list);
    if (sample.one_type)
        return avx512_writers[one_type_fetches_ahead(image_size, sample.spacing) ? 5 : 4];
    switch (sample.spacing) {
        case Spacing::close_apart:
            return avx512_writers[3];
        case Spacing::close:
            return avx512_writers[0];
        case Spacing::far_ascending:
        case Spacing::far:
            return avx512_writers[2];
        case Spacing::spread:
            break;
    }
    return avx512_writers[1];
}

inline constexpr KernelSet avx512_kernels = {
    .name = "avx512",
    .first_failing = first_failing_avx512,
    .writers = avx512_writers,
    .writer_for = avx512_writer_for,
};

#endif

}  // namespace quarlin::detail
