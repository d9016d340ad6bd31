// check_relocations: apply_relocations' test pass alone (the same one, of the process's kernel
// set), with the failing entries of a run that fails marked in one more pass over it. Only
// the failures are built, in a cold call once the pass has found them and none past the limit, so
// a list that passes allocates nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "batch_failures.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin {
namespace {

// The errors of the entries at `indices`, in room made once: a vector of errors that grows moves
// each error again, which took a tenth of the time of a list whose every entry fails.
[[gnu::cold, gnu::noinline]] std::vector<BatchError> failures_at(
    std::size_t image_size, std::span<const Relocation> relocations,
    std::span<const std::size_t> indices, std::uint32_t image_base) {
    std::vector<BatchError> failures;
    failures.reserve(indices.size());
    for (const std::size_t index : indices) {
        const Relocation& r = relocations[index];
        failures.emplace_back(
            index,
            detail::tests_in_order(image_size, r.offset, r.type, r.value, image_base).error());
    }
    return failures;
}

}  // namespace

std::vector<BatchError> check_relocations(std::size_t image_size,
                                          std::span<const Relocation> relocations,
                                          std::uint32_t image_base, std::size_t limit) {
    if (limit == 0) return {};
    std::vector<std::size_t> indices;
    detail::each_failing(detail::checks_for(image_size, image_base), relocations,
                         [&](std::size_t index) {
                             indices.push_back(index);
                             return indices.size() < limit;
                         });
    if (indices.empty()) return {};
    return failures_at(image_size, relocations, indices, image_base);
}

}  // namespace quarlin
