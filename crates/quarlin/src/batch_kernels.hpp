#pragma once

// The kernel sets the library is built with, which of them this processor runs, and the one set a
// process uses: the only place under src that asks the processor what it has. A set is added with
// a file of its own (batch_kernels_<name>.hpp) and a line in listed_sets.

#include <cstddef>
#include <span>
#include <string_view>

#include "batch_kernel_set.hpp"
#include "batch_kernels_avx2.hpp"
#include "batch_kernels_avx512.hpp"
#include "batch_kernels_scalar.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin::detail {

struct ListedSet {
    const KernelSet* set;
    bool (*runs_here)() noexcept;
};

// From the least to the best; the scalar set, which runs everywhere, first.
inline constexpr ListedSet listed_sets[] = {
    {&scalar_kernels, [] noexcept { return true; }},
#if defined(__x86_64__)
    // The features read first: a batch called from a static constructor may run before the
    // runtime's own constructor has read them.
    {&avx2_kernels,
     [] noexcept { return __builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0; }},
    {&avx512_kernels,
     [] noexcept {
         __builtin_cpu_init();
         return __builtin_cpu_supports("avx512f") != 0;
     }},
#endif
};

// Every set name QUARLIN_BATCH_KERNELS takes, in the order the sets rank, whether built or not.
inline constexpr std::string_view ranked_names[] = {"scalar", "avx2", "avx512"};

// A name's rank; "auto" (or any name not ranked) ranks above every set.
constexpr std::size_t rank_of(std::string_view name) noexcept {
    for (std::size_t rank = 0; rank < std::size(ranked_names); ++rank)
        if (ranked_names[rank] == name) return rank;
    return std::size(ranked_names);
}

static_assert(
    [] {
        std::size_t last = 0;
        for (const ListedSet& listed : listed_sets) {
            const std::size_t rank = rank_of(listed.set->name);
            if (rank == std::size(ranked_names) || rank < last) return false;
            last = rank;
        }
        return listed_sets[0].set == &scalar_kernels;
    }(),
    "list each kernel set once, by its name in ranked_names, in their rank order, scalar first");

// The best set that `runs_here` allows and that ranks no higher than `pin` ("auto" for any):
// never one the processor lacks, and the scalar set where nothing better qualifies.
template <class RunsHere>
const KernelSet& kernels_for(std::string_view pin, RunsHere runs_here) noexcept {
    const KernelSet* best = listed_sets[0].set;
    for (const ListedSet& listed : listed_sets)
        if (rank_of(listed.set->name) <= rank_of(pin) && runs_here(listed)) best = listed.set;
    return *best;
}

// The set of this process, chosen on the first call by QUARLIN_BATCH_KERNELS and the processor.
const KernelSet& kernels_in_use() noexcept;

#if defined(__x86_64__)
// Whether the set in use is the AVX-512 one: the passes beside the batch's own (every failure of
// a list, a REL list's addends) take their AVX-512 form then.
inline bool avx512_in_use() noexcept {
    return &kernels_in_use() == &avx512_kernels;
}
#endif

}  // namespace quarlin::detail
