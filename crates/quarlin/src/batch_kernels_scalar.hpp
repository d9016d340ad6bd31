#pragma once

// The kernel set every processor has: the scalar test pass of batch_tests.hpp, which tests a list
// of one type with the type fixed, and the scalar writers of batch_writers.hpp.

#include <cstddef>
#include <span>

#include "batch_kernel_set.hpp"
#include "batch_tests.hpp"
#include "batch_write.hpp"
#include "batch_writers.hpp"

namespace quarlin::detail {

inline constexpr NamedWriter scalar_writers[] = {
    // Four stores an entry, three into a sink: for fields packed close together.
    {"branch-free", write_without_branches<false>},
    // One 8-byte read and store an entry, for fields that lie apart.
    {"windowed", write_windows},
    // The same, fetching the line of the entry some places ahead.
    {"windowed prefetching", write_windows<true>},
    // One store an entry through a switch on the type, fetching ahead.
    {"switched", write_switched},
    // One store an entry with the type's field compiled in, for a list of one type.
    {"one type", write_one_type<false>},
    {"one type prefetching", write_one_type<true>},
    // Four stores an entry, fetching the line of the entry some places ahead.
    {"prefetching", write_without_branches<true>},
};

inline const NamedWriter& scalar_writer_for(std::size_t image_size,
                                            std::span<const Relocation> list) noexcept {
    const Sample sample = sample_of(image_size, list);
    if (sample.one_type)
        return scalar_writers[one_type_fetches_ahead(image_size, sample.spacing) ? 5 : 4];
    switch (sample.spacing) {
        case Spacing::close_apart:
        case Spacing::close:
            return scalar_writers[0];
        // The windows fetching ahead keep the most misses in flight (1 KiB steps over 256 MiB:
        // 5.0-5.4 ns an entry against 6.5-7.4 for the branch-free writer fetching ahead; at random
        // over 16 MiB 3.0-3.4 against 3.6-4.0, over 256 MiB 6.3-7.1 against 7.9-9.1), but not
        // past what the TLB covers where the list outgrows the caches too and comes from memory
        // beside the fields (4 Mi entries at random over 256 MiB: 10.5-11.7 against 8.6-9.7).
        case Spacing::far_ascending:
        case Spacing::far:
            if (image_size > in_tlb_size && list.size_bytes() > in_tlb_size)
                return scalar_writers[sample.spacing == Spacing::far ? 3 : 6];
            return scalar_writers[2];
        case Spacing::spread:
            break;
    }
    return scalar_writers[1];
}

inline constexpr KernelSet scalar_kernels = {
    .name = "scalar",
    .first_failing = first_failing_scalar,
    .writers = scalar_writers,
    .writer_for = scalar_writer_for,
};

}  // namespace quarlin::detail
