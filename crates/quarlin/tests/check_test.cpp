#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "batch_failures.hpp"
#include "batch_lists.hpp"
#include "before_a_hole.hpp"
#include "boundary_values.hpp"
#include "quarlin/relocation.hpp"

namespace {

using quarlin::BatchError;
using quarlin::Relocation;
using quarlin::testing::ListGenerator;
using Bytes = std::vector<std::uint8_t>;
using List = std::vector<Relocation>;

constexpr std::size_t most = std::numeric_limits<std::size_t>::max();

// Every entry that apply_relocation rejects, one call each on a copy of the image, going on past
// each failure: the verdicts depend on the image's size, not on what earlier entries wrote.
std::vector<BatchError> each_rejected(Bytes image, const List& list, std::uint32_t image_base) {
    std::vector<BatchError> rejected;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto result = quarlin::apply_relocation(image, list[i].offset, list[i].type, list[i].value,
                                                image_base);
        if (!result) rejected.push_back({i, std::move(result).error()});
    }
    return rejected;
}

std::vector<BatchError> first(const std::vector<BatchError>& all, std::size_t limit) {
    return {all.begin(), all.begin() + std::ptrdiff_t(std::min(limit, all.size()))};
}

// Single entries on real images of every small size, against apply_relocation.
TEST(CheckRelocation, GivesApplyRelocationsVerdictAndError) {
    ListGenerator generate(31);
    std::size_t failed = 0;
    for (int round = 0; round < 40'000; ++round) {
        const std::uint32_t image_base = generate.image_base();
        Bytes image = generate.image(round % 8 == 0 ? 4096 : generate.pick(40));
        const Relocation r = generate.entry(image.size(), image_base, true);
        const auto checked =
            quarlin::check_relocation(image.size(), r.offset, r.type, r.value, image_base);
        const auto applied =
            quarlin::apply_relocation(image, r.offset, r.type, r.value, image_base);
        failed += !applied.has_value();
        ASSERT_EQ(checked, applied) << "round " << round;
    }
    EXPECT_GT(failed, 4'000u);
}

// Images too large to make, up to the top of the address space, seen through their last bytes:
// an offset that far from the end behaves as in a small image of those bytes.
TEST(CheckRelocation, JudgesImagesUpToTheTopOfTheAddressSpace) {
    ListGenerator generate(32);
    constexpr std::size_t window = 16;
    const std::size_t sizes[] = {most, most - 1, most - 7, std::size_t{PTRDIFF_MAX},
                                 std::size_t{1} << 32};
    for (const std::size_t size : sizes) {
        for (int round = 0; round < 5'000; ++round) {
            const std::uint32_t image_base = generate.image_base();
            Bytes image = generate.image(window);
            const Relocation r = generate.entry(window, image_base, true);
            const std::size_t offset =
                generate.pick(4) == 0 ? most - generate.pick(window) : size - window + r.offset;
            if (offset < size - window) continue;  // it would lie past 2^64
            const auto checked =
                quarlin::check_relocation(size, offset, r.type, r.value, image_base);
            const std::size_t small_offset = offset - (size - window);
            const auto applied =
                quarlin::apply_relocation(image, small_offset, r.type, r.value, image_base);
            ASSERT_EQ(checked, applied) << "size " << size << " offset " << offset;
        }
    }
}

TEST(CheckRelocations, ListsEveryEntrySingleCallsRejectUpToTheLimit) {
    ListGenerator generate(33);
    std::size_t several = 0;
    for (int round = 0; round < 20'000; ++round) {
        const std::uint32_t image_base = generate.image_base();
        const Bytes image = generate.image(generate.pick(24));
        const List list =
            generate.list(generate.pick(generate.pick(8) == 0 ? 40 : 9), image.size(), image_base);
        const std::vector<BatchError> all = each_rejected(image, list, image_base);
        several += all.size() > 1;
        ASSERT_EQ(quarlin::check_relocations(image.size(), list, image_base), all)
            << "round " << round;
        for (const std::size_t limit :
             {std::size_t{0}, std::size_t{1}, all.size() / 2, all.size(), all.size() + 1, most}) {
            ASSERT_EQ(quarlin::check_relocations(image.size(), list, image_base, limit),
                      first(all, limit))
                << "round " << round << ", limit " << limit;
        }
    }
    EXPECT_GT(several, 2'000u);
}

// Long lists, with failures planted on both sides of the blocks the test pass runs in, and lists
// where every entry fails.
TEST(CheckRelocations, FindsFailuresAnywhereInLongLists) {
    ListGenerator generate(34);
    const std::size_t size = 4096;
    const List valid = generate.list(1000, size, quarlin::testing::base, false);
    const Relocation bad{size - 2, 4, 0};
    const std::vector<std::vector<std::size_t>> plantings = {
        {}, {0}, {255}, {256}, {255, 256, 257}, {511, 512, 999}, {0, 1, 2, 3, 998, 999}};
    for (const auto& places : plantings) {
        List list = valid;
        for (const std::size_t place : places) list[place] = bad;
        const auto found = quarlin::check_relocations(size, list, quarlin::testing::base);
        ASSERT_EQ(found, each_rejected(Bytes(size), list, quarlin::testing::base));
        ASSERT_EQ(found.size(), places.size());
    }
    const List all_bad(1000, bad);
    EXPECT_EQ(quarlin::check_relocations(size, all_bad, 0).size(), 1000u);
    EXPECT_EQ(quarlin::check_relocations(size, all_bad, 0, 300),
              first(each_rejected(Bytes(size), all_bad, 0), 300));
    // An empty list as a linker passes one: no storage at all.
    EXPECT_TRUE(quarlin::check_relocations(0, std::span<const Relocation>{}, 0).empty());
}

// One entry in N failing, for every N around the runs and blocks the search marks failures in, on
// lists long enough to hold many of them: every failure, and the first ones up to a limit.
TEST(CheckRelocations, ListsWhatSingleChecksRejectAtEveryDensity) {
    ListGenerator generate(35);
    for (const std::size_t every : {1, 2, 3, 4, 16, 63, 64, 65, 256, 1000}) {
        for (const std::size_t length : {64, 257, 1000, 4099}) {
            SCOPED_TRACE(::testing::Message() << "one in " << every << " of " << length);
            const std::uint32_t image_base = generate.image_base();
            const std::size_t size = 8 + generate.pick(1024);
            const std::size_t phase = generate.pick(std::min(every, length));
            const List list = generate.with_failures(length, size, image_base, every, phase);
            const std::vector<BatchError> all = each_rejected(Bytes(size), list, image_base);
            ASSERT_EQ(all.size(), (length - phase + every - 1) / every);
            ASSERT_EQ(quarlin::check_relocations(size, list, image_base), all);
            for (const std::size_t limit : {std::size_t{1}, all.size() / 3, all.size() - 1})
                ASSERT_EQ(quarlin::check_relocations(size, list, image_base, limit),
                          first(all, limit))
                    << "limit " << limit;
        }
    }
}

// Entries `count` long, the first `readable` of them valid or failing as `fails` says and readable,
// every one after them in pages with no access.
struct ListBeforeAHole {
    ListBeforeAHole(std::size_t readable, std::size_t count, bool (*fails)(std::size_t))
        : held([&] {
              List entries(readable);
              for (std::size_t i = 0; i < readable; ++i)
                  entries[i] = fails(i) ? Relocation{0, 12, i} : Relocation{0, 4, i};
              return entries;
          }()),
          hole({reinterpret_cast<const std::uint8_t*>(held.data()), readable * sizeof(Relocation)},
               (count - readable) * sizeof(Relocation)),
          list(reinterpret_cast<const Relocation*>(hole.image().data()), count) {}

    List held;
    quarlin::testing::BeforeAHole hole;
    std::span<const Relocation> list;
};

// A limit of 0 reads no entry, so a list that cannot be read at all gives nothing back.
TEST(CheckRelocations, ReadsNoEntryForALimitOfZero) {
    for (const std::size_t count : {1, 8, 300, 2'000'000}) {
        const ListBeforeAHole nothing_readable(0, count, [](std::size_t) { return true; });
        EXPECT_TRUE(quarlin::check_relocations(64, nothing_readable.list, 0, 0).empty()) << count;
    }
}

// With a limit of k it stops soon after the k-th failure of millions: it reads on only to the end
// of the run of 64 entries that holds it.
TEST(CheckRelocations, StopsReadingSoonAfterTheLastFailureWithinTheLimit) {
    constexpr std::size_t count = 2'000'000;
    const struct {
        const char* what;
        bool (*fails)(std::size_t);
        std::size_t every;
    } densities[] = {{"every entry", [](std::size_t) { return true; }, 1},
                     {"one in 3", [](std::size_t i) { return i % 3 == 0; }, 3},
                     {"one in 100", [](std::size_t i) { return i % 100 == 0; }, 100}};
    for (const auto& density : densities) {
        for (const std::size_t limit : {1, 2, 8, 63, 64, 65, 255, 256, 257, 1000}) {
            SCOPED_TRACE(::testing::Message() << density.what << ", limit " << limit);
            const std::size_t last = (limit - 1) * density.every;
            const ListBeforeAHole held(last + quarlin::detail::run_size, count, density.fails);
            const auto found = quarlin::check_relocations(64, held.list, 0, limit);
            ASSERT_EQ(found, first(each_rejected(Bytes(64), held.held, 0), limit));
        }
    }
}

// The accepted kinds are exactly the numbers relocation_info describes, in number order.
TEST(RelocationKinds, ListsTheTypesRelocationInfoDescribes) {
    std::size_t next = 0;
    for (std::uint32_t type = 0; type <= 40; ++type) {
        const auto info = quarlin::relocation_info(type);
        const bool listed = next < quarlin::relocation_kinds.size() &&
                            quarlin::relocation_kinds[next] == quarlin::RelocationKind(type);
        EXPECT_EQ(info.has_value(), listed) << "type " << type;
        if (!listed) continue;
        EXPECT_EQ(info->kind, quarlin::relocation_kinds[next]);
        EXPECT_EQ(quarlin::relocation_kind(info->name), info->kind);
        ++next;
    }
    EXPECT_EQ(next, quarlin::relocation_kinds.size());
    EXPECT_FALSE(quarlin::relocation_info(0xFFFF'FFFF).has_value());
}

}  // namespace
