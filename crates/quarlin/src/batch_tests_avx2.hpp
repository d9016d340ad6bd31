#pragma once

// The AVX2 set's test pass: while whole blocks are of the first entry's type, four lanes of words
// at a time (batch_tests_one_type.hpp), then the scalar pass looking types up. A pass four entries
// a step that looks types up too took longer than the scalar one (bench/README.md, "The AVX2
// set"). The same verdict as the scalar pass, entry by entry.

#include <cstddef>
#include <span>

#include "batch_tests.hpp"
#include "batch_tests_one_type.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin::detail {

#if defined(__x86_64__)

[[gnu::target("avx2")]] inline std::size_t first_failing_avx2(
    const Checks& checks, std::span<const Relocation> relocations) noexcept {
    const std::size_t start = one_type_prefix<4>(checks, relocations);
    return start + first_failing(checks, relocations.subspan(start));
}

#endif

}  // namespace quarlin::detail
