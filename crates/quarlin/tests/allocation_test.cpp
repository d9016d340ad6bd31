#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include "quarlin/quarlin.hpp"

// Every allocation of this test binary is counted, so a test can tell whether a call allocated.
namespace {
std::atomic<std::size_t> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Out of line, so that GCC does not pair an inlined free with a visible new and warn.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// How many allocations `call` makes.
template <class F>
std::size_t allocations_of(F&& call) {
    const std::size_t before = allocations.load();
    call();
    return allocations.load() - before;
}

TEST(Allocation, SuccessfulCallsAllocateNothing) {
    std::array<std::uint8_t, 16> image{};
    const std::array<std::uint8_t, 4> bytes{1, 2, 3, 4};
    const struct {
        std::uint32_t type;
        std::uint64_t value;
    } relocations[] = {{0, 0},     {1, 0xFF},    {2, 0xFFFF}, {3, 0xABCDE},   {4, 0xFFFF'FFFF},
                       {5, ~0ull}, {6, 0x50000}, {7, 0x100},  {8, 0x50120},   {9, 0x50000},
                       {14, 0x80}, {15, 0x100},  {16, 0x200}, {17, 0x1F'FFFF}};
    const std::size_t counted = allocations_of([&] {
        bool all_ok = quarlin::align(17, 16).has_value() &&
                      quarlin::align_address(311516, 16).has_value() &&
                      quarlin::read_u32(image, 12).has_value() &&
                      quarlin::write(image, 12, bytes).has_value();
        for (const auto& r : relocations)
            all_ok =
                quarlin::apply_relocation(image, 4, r.type, r.value, 0x4C000).has_value() && all_ok;
        EXPECT_TRUE(all_ok);
    });
    EXPECT_EQ(counted, 0u);
}

// The counter must see an allocation where there is one, or the test above proves nothing.
TEST(Allocation, FailureAllocatesOnlyItsMessage) {
    std::array<std::uint8_t, 4> image{};
    const struct {
        const char* what;
        std::size_t (*count)(std::span<std::uint8_t>);
    } failures[] = {
        {"unrepresentable",
         [](std::span<std::uint8_t> image) {
             return allocations_of([&] {
                 EXPECT_FALSE(quarlin::apply_relocation(image, 0, 9, ~0ull, 0).has_value());
             });
         }},
        {"unknown",
         [](std::span<std::uint8_t> image) {
             return allocations_of([&] {
                 EXPECT_FALSE(quarlin::apply_relocation(image, 0, 4294967295, 0, 0).has_value());
             });
         }},
        {"outside",
         [](std::span<std::uint8_t> image) {
             return allocations_of(
                 [&] { EXPECT_FALSE(quarlin::apply_relocation(image, 1, 5, 0, 0).has_value()); });
         }},
        {"alignment",
         [](std::span<std::uint8_t>) {
             return allocations_of(
                 [] { EXPECT_FALSE(quarlin::align_address(1, std::size_t{1} << 40).has_value()); });
         }},
    };
    for (const auto& failure : failures) EXPECT_EQ(failure.count(image), 1u) << failure.what;
}

}  // namespace
