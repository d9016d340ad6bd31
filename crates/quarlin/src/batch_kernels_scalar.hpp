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
    // The same, fetching the line of the entry some places ahead.
    {"prefetching", write_without_branches<true>},
    // One store an entry through a switch on the type, fetching ahead.
    {"switched", write_switched},
    // One 8-byte read and store an entry, for fields that lie apart.
    {"windowed", write_windows},
    // One store an entry with the type's field compiled in, for a list of one type.
    {"one type", write_one_type<false>},
    {"one type prefetching", write_one_type<true>},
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
        // Past what the TLB covers the switch keeps as many misses in flight at random, while up
        // the image the sink stores fetching ahead keep more (over 256 MiB: 1 KiB steps 7.5-7.7
        // ns an entry against 8.7-8.8 switched; at random 8.4-8.9 switched against 8.8-9.1).
        case Spacing::far_ascending:
            return scalar_writers[1];
        case Spacing::far:
            return image_size > in_tlb_size ? scalar_writers[2] : scalar_writers[1];
        case Spacing::spread:
            break;
    }
    return scalar_writers[3];
}

inline constexpr KernelSet scalar_kernels = {
    .name = "scalar",
    .first_failing = first_failing_scalar,
    .writers = scalar_writers,
    .writer_for = scalar_writer_for,
};

}  // namespace quarlin::detail
