// Which kernel set a process uses: the best one the processor runs, never above the one the build
// pins, and never one the processor lacks; and both APIs name it.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "batch_kernels.hpp"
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

// The best set built for the target.
#if defined(__x86_64__)
constexpr std::string_view best = "avx512";
#else
constexpr std::string_view best = "scalar";
#endif

TEST(BatchKernels, ChoosesTheBestSetThePinAndTheProcessorAllow) {
    const struct {
        std::string_view pin;
        bool (*runs_here)(const ListedSet&);
        std::string_view chosen;
    } cases[] = {
        {"auto", every_set, best},
        {"avx512", every_set, best},
        // No AVX2 set is built: a pin there takes the best below it.
        {"avx2", every_set, "scalar"},
        {"scalar", every_set, "scalar"},
        // A processor without AVX-512 never gets it, pinned or not.
        {"auto", scalar_only, "scalar"},
        {"avx512", scalar_only, "scalar"},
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
#endif
    return "scalar";
}

TEST(BatchKernels, BothApisNameTheSetOfTheProcessorAndThePin) {
    EXPECT_EQ(quarlin::batch_kernels(), expected_set());
    EXPECT_STREQ(quarlin_batch_kernels(), std::string(expected_set()).c_str());
    // Chosen once: the same set, at the same address, however often asked.
    EXPECT_EQ(quarlin::batch_kernels().data(), quarlin_batch_kernels());
}

}  // namespace
