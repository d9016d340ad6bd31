// Which kernel set a process uses: the best one the processor runs, never above the one the build
// pins, and never one the processor lacks; and both APIs name it.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "batch_kernels.hpp"
#include "kernel_sets.hpp"
#include "quarlin/quarlin.h"
#include "quarlin/relocation.hpp"

namespace {

using quarlin::detail::ListedSet;

bool every_set(const ListedSet&) {
    return true;
}
bool scalar_only(const ListedSet& listed) {
    return listed.set->name == "scalar";
}
bool without_avx512(const ListedSet& listed) {
    return listed.set->name != "avx512";
}

// The best set built for the target, and the best below AVX-512.
#if defined(__x86_64__)
constexpr std::string_view best = "avx512", below_avx512 = "avx2";
#else
constexpr std::string_view best = "scalar", below_avx512 = "scalar";
#endif

TEST(BatchKernels, ChoosesTheBestSetThePinAndTheProcessorAllow) {
    const struct {
        std::string_view pin;
        bool (*runs_here)(const ListedSet&);
        std::string_view chosen;
    } cases[] = {
        {"auto", every_set, best},
        {"avx512", every_set, best},
        {"avx2", every_set, below_avx512},
        {"scalar", every_set, "scalar"},
        // A processor without AVX-512 never gets it, pinned or not: the best it has instead.
        {"auto", without_avx512, below_avx512},
        {"avx512", without_avx512, below_avx512},
        {"avx2", without_avx512, below_avx512},
        {"auto", scalar_only, "scalar"},
        {"avx512", scalar_only, "scalar"},
        {"avx2", scalar_only, "scalar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        EXPECT_EQ(quarlin::detail::kernels_for(c.pin, c.runs_here).name, c.chosen);
    }
}

// What this processor and the build's pin give, worked out here rather than by the list of sets.
std::string_view expected_set() {
    [[maybe_unused]] constexpr std::string_view pin = QUARLIN_BATCH_KERNELS;
#if defined(__x86_64__)
    if ((pin == "auto" || pin == "avx512") && __builtin_cpu_supports("avx512f")) return "avx512";
    if (pin != "scalar" && __builtin_cpu_supports("avx2")) return "avx2";
#endif
    return "scalar";
}

// The sets that the tests, the fuzzer and batch-bench run: each one this processor has.
TEST(BatchKernels, EverySetTheProcessorRunsIsTested) {
    std::vector<std::string_view> expected = {"scalar"};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) expected.push_back("avx2");
    if (__builtin_cpu_supports("avx512f")) expected.push_back("avx512");
#endif
    std::vector<std::string_view> here;
    for (const quarlin::detail::KernelSet* set : quarlin::testing::kernel_sets_here())
        here.push_back(set->name);
    EXPECT_EQ(here, expected);
}

TEST(BatchKernels, BothApisNameTheSetOfTheProcessorAndThePin) {
    EXPECT_EQ(quarlin::batch_kernels(), expected_set());
    EXPECT_STREQ(quarlin_batch_kernels(), std::string(expected_set()).c_str());
    // Chosen once: the same set, at the same address, however often asked.
    EXPECT_EQ(quarlin::batch_kernels().data(), quarlin_batch_kernels());
}

}  // namespace
