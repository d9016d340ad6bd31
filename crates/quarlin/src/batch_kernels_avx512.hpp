#pragma once

// The kernel set for x86-64 processors with AVX-512: the test pass and window writers eight
// entries a step (batch_tests_avx512.hpp, which tests lists of one type with
// batch_tests_one_type.hpp, and batch_writers_avx512.hpp), with the scalar branch-free writer for
// fields that overlap and the scalar loops that write lists of one type; for fields far apart, the
// scalar windows or the AVX2 set's four windows, fetching ahead, where they keep more misses in
// flight.

#include <cstddef>
#include <span>

#include "batch_kernel_set.hpp"
#include "batch_kernels_avx2.hpp"
#include "batch_tests_avx512.hpp"
#include "batch_write.hpp"
#include "batch_writers.hpp"
#include "batch_writers_avx2.hpp"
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
    {"windowed prefetching", write_windows<true>},
    {"four windows prefetching", write_windows_avx2<true, false>,
     write_windows_beside_avx2<true, false>},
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
        // Up an image the TLB covers, the scalar windows fetching ahead keep the most misses in
        // flight (1 KiB steps over 16 MiB, the batch: 2.25-2.38 ns an entry against 3.60-3.84 with
        // the eight windows), the eight windows past it. Down or back and forth, the four windows
        // do where the list outgrows the caches too (4 Mi entries at random over 16 MiB:
        // 2.87-2.96 against 2.94-3.64, over 256 MiB 5.59-5.75 against 5.79-6.73), but not for a
        // list the caches hold (256 Ki: 2.12-2.42 against 2.01-2.50, 5.18-5.57 against 4.77-5.61).
        case Spacing::far_ascending:
            if (mostly_ascending(list)) return avx512_writers[image_size > in_tlb_size ? 2 : 6];
            [[fallthrough]];
        case Spacing::far:
            return avx512_writers[list.size_bytes() > in_tlb_size ? 7 : 2];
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
