#pragma once

// apply_rel_relocations with the kernel set given rather than the process's, so that the tests and
// the fuzzer call each set the processor runs on the same lists.

#include <cstdint>
#include <expected>
#include <span>

#include "batch_kernel_set.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin::detail {

std::expected<void, BatchError> apply_rel_with(const KernelSet& kernels,
                                               std::span<std::uint8_t> image,
                                               std::span<const Relocation> relocations,
                                               std::uint32_t image_base);

}  // namespace quarlin::detail
