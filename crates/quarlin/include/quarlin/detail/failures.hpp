#pragma once

// The library's failures, built out of line so that no success path carries message code.

#include <cstdint>
#include <expected>

#include "quarlin/error.hpp"
#include "quarlin/export.h"

namespace quarlin::detail {

using Failure = std::unexpected<ElfError>;

[[gnu::cold, gnu::noinline]] QUARLIN_API Failure non_power_of_two_alignment();
[[gnu::cold, gnu::noinline]] QUARLIN_API Failure alignment_overflow();
[[gnu::cold, gnu::noinline]] QUARLIN_API Failure aligned_address_overflow();
[[gnu::cold, gnu::noinline]] QUARLIN_API Failure outside_section();
[[gnu::cold, gnu::noinline]] QUARLIN_API Failure unknown_relocation(std::uint32_t relocation);
[[gnu::cold, gnu::noinline]] QUARLIN_API Failure unrepresentable(std::uint32_t relocation,
                                                                 std::uint64_t value);

}  // namespace quarlin::detail
