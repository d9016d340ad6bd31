// The test pass of every kernel set the processor runs against single calls: the same first
// failing entry, planted anywhere, on lists stored at every alignment.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "batch_lists.hpp"
#include "batch_tests.hpp"
#include "kernel_sets.hpp"
#include "quarlin/relocation.hpp"

namespace {

using quarlin::Relocation;
using quarlin::testing::Bytes;
using quarlin::testing::far;
using quarlin::testing::List;
using quarlin::testing::ListGenerator;
using quarlin::testing::one_by_one;

// Entries that fail every test there is, each in its own way; types past 31 catch a lookup that
// wraps the number round instead of folding it onto the rejected row.
std::vector<Relocation> failing_entries(std::size_t image_size, std::uint32_t image_base) {
    return {{image_size, 4, 0},
            {image_size + 1, 1, 0},
            {0, 10, 0},
            {0, 18, 0},
            {0, 33, 0},
            {0, 36, 0},
            {0, 0xFFFF'FFFF, 0},
            {0, 2, 0x1'0000},
            {0, 9, image_base - 4},
            {0, 6, image_base + 0x4'0000},
            // Below a base that is not 0, yet a field's worth above 0: caught only where the base
            // is taken.
            {0, 6, 0},
            {0, 9, 4},
            {far, 1, 0},
            {image_size > 7 ? image_size - 7 : 0, 5, 0}};
}

TEST(BatchTestPass, EverySetFindsTheFirstFailureAsSingleCalls) {
    const auto sets = quarlin::testing::kernel_sets_here();
    ListGenerator generate(8);
    const std::size_t sizes[] = {0, 1, 8, 4096};
    const std::size_t lengths[] = {0, 1, 7, 8, 9, 16, 17, 255, 256, 257, 263, 264, 511, 520};
    std::size_t failed = 0;
    for (const std::size_t size : sizes) {
        const Bytes image = generate.image(size);
        for (const std::size_t length : lengths) {
            // Mixed lists, then lists of one type, which the scalar set tests with the type fixed
            // while they are of it.
            for (int round = 0; round < 24; ++round) {
                const bool one_type = round >= 12;
                const std::uint32_t image_base = generate.image_base();
                List list = generate.list(
                    length, size, image_base, false,
                    one_type ? std::optional(generate.accepted_type()) : std::nullopt);
                const auto bad = failing_entries(size, image_base);
                // Up to two failures planted, the first anywhere; or none. Into a list of one type
                // also an entry of any type that passes.
                for (int planted = int(generate.pick(3)); planted > 0 && length > 0; --planted) {
                    const std::size_t at = generate.pick(length);
                    list[at] = one_type && generate.pick(2)
                                   ? generate.entry(size, image_base, false)
                                   : bad[generate.pick(bad.size())];
                }
                const auto expected = one_by_one(image, list, image_base);
                const std::size_t first = expected.failure ? expected.failure->index : length;
                failed += expected.failure.has_value();
                const auto checks = quarlin::detail::checks_for(size, image_base);
                for (std::size_t place = 0; place < 8; ++place) {
                    SCOPED_TRACE(::testing::Message() << length << " entries on " << size
                                                      << " bytes, from entry " << place);
                    List stored(place + length);
                    std::ranges::copy(list, stored.begin() + std::ptrdiff_t(place));
                    // The bytes between type and value are padding, and may hold anything.
                    for (Relocation& r : stored)
                        std::memset(reinterpret_cast<std::uint8_t*>(&r) + 12, int(place * 37), 4);
                    const auto entries = std::span<const Relocation>(stored).subspan(place);
                    for (const quarlin::detail::KernelSet* set : sets)
                        ASSERT_EQ(set->first_failing(checks, entries), first) << set->name;
                }
            }
        }
    }
    EXPECT_GT(failed, 600u);
}

// Lists of each type alone, which the passes test with the type fixed, each with one entry of that
// type planted that any test may fail, where the blocks of those passes begin and end: each set
// stops where single calls do. The two types whose field holds the value less the base take
// values just above a small base, so that a pass that dropped the base would pass one below it.
TEST(BatchTestPass, EverySetFindsTheFirstFailureInListsOfOneType) {
    const auto sets = quarlin::testing::kernel_sets_here();
    ListGenerator generate(9);
    constexpr std::size_t size = 4096;
    constexpr std::uint32_t image_base = 0x1'0000;
    const Bytes image = generate.image(size);
    const auto checks = quarlin::detail::checks_for(size, image_base);
    const std::size_t places[] = {0, 1, 7, 8, 9, 255, 256, 263, 298, 299};
    for (const std::uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 14u, 15u, 16u, 17u}) {
        List valid = generate.list(300, size, image_base, false, type);
        if (type == 6 || type == 9)
            for (std::size_t i = 0; i < valid.size(); ++i) valid[i].value = image_base + 4 * i;
        auto planted = failing_entries(size, image_base);
        planted.push_back({0, 0, 0});
        planted.push_back({0, 4, 0});
        planted.push_back({0, type, image_base - 4});
        for (const std::size_t place : places) {
            for (const Relocation& bad : planted) {
                // Its offset and value with the list's type, and as it is, of its own type.
                for (const std::uint32_t planted_type : {type, bad.type}) {
                    List list = valid;
                    list[place] = {bad.offset, planted_type, bad.value};
                    const auto expected = one_by_one(image, list, image_base);
                    const std::size_t first = expected.failure ? expected.failure->index : 300;
                    for (const quarlin::detail::KernelSet* set : sets)
                        ASSERT_EQ(set->first_failing(checks, list), first)
                            << set->name << ": type " << type << ", entry " << place << " at "
                            << bad.offset << " of type " << planted_type << " value " << bad.value;
                }
            }
        }
    }
    // A list of a rejected number, rows without a field or a test among them, fails at once.
    for (const std::uint32_t type : {10u, 11u, 13u, 18u, 33u}) {
        for (const std::size_t length : {8u, 9u, 300u}) {
            List list;
            for (std::size_t i = 0; i < length; ++i) list.push_back({4 * i, type, 0});
            for (const quarlin::detail::KernelSet* set : sets)
                EXPECT_EQ(set->first_failing(checks, list), 0u)
                    << set->name << ": " << length << " entries of type " << type;
        }
    }
}

}  // namespace
