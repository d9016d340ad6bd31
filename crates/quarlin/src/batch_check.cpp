// check_relocations: apply_relocations' test pass alone (the same one, of the process's kernel
// set), carried on past each failing entry. Only the failures are built, each in a cold call, so
// a list that passes allocates nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "batch_kernels.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin {
namespace {

[[gnu::cold, gnu::noinline]] BatchError failure_at(std::size_t image_size,
                                                   std::span<const Relocation> relocations,
                                                   std::size_t index, std::uint32_t image_base) {
    const Relocation& r = relocations[index];
    return {index,
            detail::tests_in_order(image_size, r.offset, r.type, r.value, image_base).error()};
}

}  // namespace

std::vector<BatchError> check_relocations(std::size_t image_size,
                                          std::span<const Relocation> relocations,
                                          std::uint32_t image_base, std::size_t limit) {
    std::vector<BatchError> failures;
    if (limit == 0) return failures;
    detail::each_failing(
        detail::checks_for(image_size, image_base), relocations, [&](std::size_t index) {
            failures.push_back(failure_at(image_size, relocations, index, image_base));
            return failures.size() < limit;
        });
    return failures;
}

}  // namespace quarlin
