// The kernel set of this process, chosen once: the best the processor runs, at most the one that
// QUARLIN_BATCH_KERNELS pins (the build defines it, "auto" unless pinned).

#include "batch_kernels.hpp"

#include <string_view>

#include "quarlin/quarlin.h"
#include "quarlin/relocation.hpp"

namespace quarlin {
namespace detail {

const KernelSet& kernels_in_use() noexcept {
    static const KernelSet& chosen = kernels_for(
        QUARLIN_BATCH_KERNELS, [](const ListedSet& listed) { return listed.runs_here(); });
    return chosen;
}

}  // namespace detail

std::string_view batch_kernels() noexcept {
    return detail::kernels_in_use().name;
}

}  // namespace quarlin

// The names are string literals, so each view ends where a NUL follows.
extern "C" const char* quarlin_batch_kernels(void) noexcept {
    return quarlin::detail::kernels_in_use().name.data();
}
