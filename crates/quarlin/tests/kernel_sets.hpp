#pragma once

// The kernel sets this processor runs, so that the tests and the fuzzer call each one on the same
// lists, whichever the process uses.

#include <vector>

#include "batch_kernels.hpp"

namespace quarlin::testing {

inline std::vector<const detail::KernelSet*> kernel_sets_here() {
    std::vector<const detail::KernelSet*> sets;
    for (const detail::ListedSet& listed : detail::listed_sets)
        if (listed.runs_here()) sets.push_back(listed.set);
    return sets;
}

}  // namespace quarlin::testing
