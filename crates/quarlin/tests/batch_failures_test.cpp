// The failing entries of a list as check_relocations and quarlin_check_relocations find them, by
// the scalar pass alone and by the pass each processor takes (AVX-512 where it has it), against
// check_relocation on each entry: every density of failures, lengths around the runs of 64 and
// the eights of the vector pass, and callers that stop early.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "batch_failures.hpp"
#include "batch_lists.hpp"
#include "quarlin/relocation.hpp"

namespace {

using quarlin::Relocation;
using quarlin::testing::List;
using quarlin::testing::ListGenerator;
using Indices = std::vector<std::size_t>;

Indices rejected_one_by_one(std::size_t image_size, const List& list, std::uint32_t image_base) {
    Indices rejected;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Relocation& r = list[i];
        if (!quarlin::check_relocation(image_size, r.offset, r.type, r.value, image_base))
            rejected.push_back(i);
    }
    return rejected;
}

enum class Pass { scalar, fastest };

// The indices the pass hands over until the caller, which takes at most `limit`, says stop; a
// call after that is recorded too, so that it shows.
Indices found_by(Pass pass, std::size_t image_size, const List& list, std::uint32_t image_base,
                 std::size_t limit) {
    using quarlin::detail::Checks;
    const Checks checks = quarlin::detail::checks_for(image_size, image_base);
    Indices found;
    auto take = [&](std::size_t index) {
        found.push_back(index);
        return found.size() < limit;
    };
    if (pass == Pass::fastest) {
        quarlin::detail::each_failing(checks, list, take);
        return found;
    }
    quarlin::detail::each_failing_scalar(checks, list, 0, take);
    return found;
}

Indices first(const Indices& all, std::size_t limit) {
    return {all.begin(), all.begin() + std::ptrdiff_t(std::min(limit, all.size()))};
}

TEST(BatchFailures, EveryPassFindsWhatSingleChecksRejectAtEveryDensity) {
    ListGenerator generate(2027'01'03);
    const std::size_t everies[] = {0, 1, 2, 3, 4, 7, 8, 9, 16, 63, 64, 65, 255, 256, 257, 1000};
    const std::size_t lengths[] = {0,   1,   7,   8,   9,   63,  64,   65,  255,
                                   256, 257, 511, 512, 513, 777, 1000, 2001};
    for (const std::size_t every : everies) {
        for (const std::size_t length : lengths) {
            const std::uint32_t image_base = generate.image_base();
            const std::size_t size = 8 + generate.pick(4096);
            const std::size_t phase = every == 0 ? 0 : generate.pick(every);
            const List list = generate.with_failures(length, size, image_base, every, phase);
            const Indices all = rejected_one_by_one(size, list, image_base);
            if (every != 0) {
                ASSERT_EQ(all.size(), (length + every - 1 - phase) / every);
            }
            for (const Pass pass : {Pass::scalar, Pass::fastest}) {
                for (const std::size_t limit : {std::size_t{1}, all.size() / 2, all.size() + 1}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "one in " << every << " from " << phase << " of " << length
                                 << ", pass " << int(pass) << ", limit " << limit);
                    ASSERT_EQ(found_by(pass, size, list, image_base, limit),
                              first(all, std::max<std::size_t>(limit, 1)));
                }
            }
        }
    }
}

// Failures drawn at random, in clusters and alone, where the scalar pass and the AVX-512 one
// share the list: the vector pass takes whole eights and leaves the tail.
TEST(BatchFailures, EveryPassFindsWhatSingleChecksRejectOnRandomLists) {
    ListGenerator generate(2027'01'04);
    for (int round = 0; round < 3'000; ++round) {
        const std::uint32_t image_base = generate.image_base();
        const std::size_t size = 8 + generate.pick(256);
        List list = generate.list(generate.pick(generate.pick(4) == 0 ? 1200 : 80), size,
                                  image_base, false);
        const std::size_t odds = 1 + generate.pick(generate.pick(2) ? 4 : 300);
        for (Relocation& r : list)
            if (generate.pick(odds) == 0) r = generate.failing(size, image_base);
        const Indices all = rejected_one_by_one(size, list, image_base);
        for (const Pass pass : {Pass::scalar, Pass::fastest}) {
            ASSERT_EQ(found_by(pass, size, list, image_base, ~std::size_t{0}), all)
                << "round " << round << ", pass " << int(pass);
        }
    }
}

}  // namespace
