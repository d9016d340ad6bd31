/*
 * Checks how a run's checks are chosen and put in order. select filters a list by name and keeps
 * list order; plan takes the same options, puts the ignored checks it will not run first, may
 * shuffle the others by seed, and records where each one lies in the list; shuffled gives the
 * permutation behind that. The first tests are tables of options and expected names, and the last
 * ones test the permutation on its own, with fixed seeds so that results repeat.
 */
#include "selection/select.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace unitcheck {
namespace {

// The names overlap on purpose of the table below: `image` is in the second and third,
// `relocation` only in the second and `alignment` only in the third.
constexpr std::array checks{
    check("tests::applies_dazodavu_fields", nullptr),
    check("tests::run_relocation_is_image_relative", nullptr),
    check("tests::section_alignment_uses_absolute_image_address", nullptr),
};

struct Case {
    std::vector<std::string> filters;
    std::vector<std::string> skips;
    bool exact;
    std::vector<std::string_view> expected;
};

TEST(Select, ByFiltersExactnessAndSkips) {
    const std::string_view a = checks[0].name, r = checks[1].name, s = checks[2].name;
    // A check is chosen if any filter matches, or if there are no filters, and is then dropped if
    // any skip matches. The result follows the list, not the filters: asking for s and then a
    // gives a, s. A check matched by two filters, as r is by `image` and `image_relative`, comes
    // once. With exact, `tests::` finds nothing because no check has that whole name.
    const std::vector<Case> cases = {
        {{}, {}, false, {a, r, s}},
        {{"alignment"}, {}, false, {s}},
        {{"relocation"}, {}, false, {r}},
        {{"tests::"}, {}, false, {a, r, s}},
        {{"nothing"}, {}, false, {}},
        {{"alignment", "dazodavu"}, {}, false, {a, s}},
        {{"image", "image_relative"}, {}, false, {r, s}},
        {{std::string(a)}, {}, true, {a}},
        {{"tests::"}, {}, true, {}},
        {{std::string(s), std::string(a)}, {}, true, {a, s}},
        {{}, {"relocation"}, false, {a, s}},
        {{}, {"relocation", "alignment"}, false, {a}},
        {{"tests::"}, {"tests::"}, false, {}},
        {{std::string(a)}, {"fields"}, true, {}},
        {{std::string(r)}, {"relocation_is"}, true, {}},
        {{}, {"run_relocation"}, true, {a, s}},  // a skip pattern is a substring even with --exact
    };
    for (const Case& c : cases) {
        Options options;
        options.filters = c.filters;
        options.skips = c.skips;
        options.exact = c.exact;
        std::vector<std::string_view> names;
        for (const Check& chosen : select(checks, options)) names.push_back(chosen.name);
        EXPECT_EQ(names, c.expected) << testing::PrintToString(c.filters) << " skip "
                                     << testing::PrintToString(c.skips) << " exact " << c.exact;
    }
}

TEST(Select, KeepsWhereEachCheckIsDeclared) {
    const auto selected = select(checks, Options{});
    // The sizes must agree before the loop indexes both lists, so this one stops the test.
    ASSERT_EQ(selected.size(), checks.size());
    for (std::size_t i = 0; i < checks.size(); ++i) {
        EXPECT_EQ(selected[i].source.line(), checks[i].source.line());
    }
}

// Two ignored checks among three that run, as `check` and `ignored` make them.
constexpr std::array mixed{
    check("a::runs", nullptr),      ignored("a::ignored", nullptr), check("b::runs", nullptr),
    ignored("b::ignored", nullptr), check("c::runs", nullptr),
};

// `ignored` counts the checks that are reported without being run, so it is 0 whenever ignored
// checks are asked for. `filtered_out` is the rest of the five: with `a::`, two are planned and 3
// filtered out.
struct Planned {
    std::vector<std::string> filters;
    bool only_ignored;
    bool include_ignored;
    std::vector<std::string_view> checks;  // in report order
    std::size_t ignored;
    std::size_t filtered_out;
};

TEST(Plan, IgnoredChecksAreReportedFirstOrRunAsAsked) {
    // By default ignored checks move to the front; when they are included they run like the others
    // and keep their place in the list. When only they are wanted, the ordinary checks count as
    // filtered out, which gives 3 in the fourth row.
    const std::vector<Planned> cases = {
        {{}, false, false, {"a::ignored", "b::ignored", "a::runs", "b::runs", "c::runs"}, 2, 0},
        {{"a::"}, false, false, {"a::ignored", "a::runs"}, 1, 3},
        {{"runs"}, false, false, {"a::runs", "b::runs", "c::runs"}, 0, 2},
        {{}, true, false, {"a::ignored", "b::ignored"}, 0, 3},
        {{"b::"}, true, false, {"b::ignored"}, 0, 4},
        {{"runs"}, true, false, {}, 0, 5},
        {{}, false, true, {"a::runs", "a::ignored", "b::runs", "b::ignored", "c::runs"}, 0, 0},
        {{"ignored"}, false, true, {"a::ignored", "b::ignored"}, 0, 3},
    };
    for (const Planned& c : cases) {
        Options options;
        options.filters = c.filters;
        options.ignored = c.only_ignored;
        options.include_ignored = c.include_ignored;
        const Plan made = plan(mixed, options, std::nullopt);
        std::vector<std::string_view> names;
        for (const Check& chosen : made.checks) names.push_back(chosen.name);
        SCOPED_TRACE(testing::PrintToString(c.filters) + " ignored " +
                     std::to_string(c.only_ignored) + " include " +
                     std::to_string(c.include_ignored));
        EXPECT_EQ(names, c.checks);
        EXPECT_EQ(made.ignored, c.ignored);
        EXPECT_EQ(made.filtered_out, c.filtered_out);
        // positions runs parallel to checks: entry i is the index in the full list of the check
        // planned at i.
        ASSERT_EQ(made.positions.size(), made.checks.size());
        for (std::size_t i = 0; i < made.checks.size(); ++i) {
            // Names alone would not show a wrong position if two checks shared one, so line and
            // column are compared too.
            const Check& there = mixed.at(made.positions[i]);
            EXPECT_EQ(there.name, made.checks[i].name);
            EXPECT_EQ(there.source.line(), made.checks[i].source.line());
            EXPECT_EQ(there.source.column(), made.checks[i].source.column());
        }
        // --list shows the same checks in list order.
        std::vector<std::string_view> listed;
        for (const Check& chosen : select(mixed, options)) listed.push_back(chosen.name);
        // Both are sorted because plan and select order them differently; the planned order was
        // already compared above, before this sort loses it.
        std::ranges::sort(names);
        std::ranges::sort(listed);
        EXPECT_EQ(listed, names);
    }
}

TEST(Plan, ASeedShufflesOnlyTheChecksThatRun) {
    Options options;
    // Zero is a seed like any other here; only nullopt leaves the order alone.
    const Plan made = plan(mixed, options, 0);
    ASSERT_EQ(made.checks.size(), 5u);
    EXPECT_EQ(made.checks[0].name, "a::ignored");
    EXPECT_EQ(made.checks[1].name, "b::ignored");
    // Three checks run, so the permutation is of 3, and the check planned at 2 + i is
    // running[order[i]]. In the full list the ignored ones lie at 1 and 3 and the running ones at
    // 0, 2 and 4, so the one numbered k lies at 2k.
    const std::vector<std::size_t> order = shuffled(3, 0);
    const std::array running{"a::runs", "b::runs", "c::runs"};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(made.checks[2 + i].name, running[order[i]]);
    // Where each lies in the list follows it through the shuffle.
    EXPECT_EQ(made.positions,
              (std::vector<std::size_t>{1, 3, order[0] * 2, order[1] * 2, order[2] * 2}));
}

// A long list: exact names go through a hash, parts through one pass over each name.
TEST(Select, ManyFiltersOverManyChecks) {
    // The names are complete before the list is built and are not touched afterwards, since a
    // check may refer to its name rather than own it.
    std::vector<std::string> names(2000);
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = std::string("n").append(std::to_string(i)).append("::x");
    std::vector<Check> list;
    for (const std::string& name : names) list.push_back(check(name, nullptr));
    Options options;
    // Every seventh name is a filter in full, from 0 to 1995. `n1999::` is only part of a name,
    // and 1999 is no multiple of 7, so that check is chosen only without exact.
    for (std::size_t i = 0; i < names.size(); i += 7) options.filters.push_back(names[i]);
    options.filters.push_back("n1999::");
    // The leading n and the colons pin the number, so `n7::` drops check 7 but not 77 or 707. Both
    // skipped checks are also filtered for, so the skip has to win.
    options.skips = {"n14::", "n7::"};
    for (const bool exact : {true, false}) {
        options.exact = exact;
        std::vector<std::string_view> expected;
        for (std::size_t i = 0; i < names.size(); ++i)
            if ((i % 7 == 0 || (!exact && i == 1999)) && i != 14 && i != 7)
                expected.push_back(names[i]);
        std::vector<std::string_view> got;
        for (const Check& chosen : select(list, options)) got.push_back(chosen.name);
        EXPECT_EQ(got, expected) << "exact " << exact;
    }
}

TEST(Shuffled, FixedOrdersForFixedSeeds) {
    // The orders that splitmix64 and Fisher-Yates give on every platform; a changed order here
    // breaks every seed that users wrote down.
    const std::map<std::uint64_t, std::vector<std::size_t>> known = {
        {0, {2, 5, 0, 3, 4, 6, 1, 7}},
        {1, {4, 3, 2, 7, 5, 6, 0, 1}},
        {42, {3, 1, 6, 2, 4, 0, 7, 5}},
        {18446744073709551615u, {7, 3, 5, 4, 2, 6, 1, 0}},
    };
    for (const auto& [seed, order] : known) EXPECT_EQ(shuffled(8, seed), order) << seed;
}

TEST(Shuffled, EveryCountGivesAPermutation) {
    // Zero and one are the edges where there is nothing to swap.
    for (const std::size_t count : {0u, 1u, 2u, 3u, 17u, 1000u}) {
        for (const std::uint64_t seed : {0u, 7u, 123456789u}) {
            std::vector<std::size_t> order = shuffled(count, seed);
            ASSERT_EQ(order.size(), count);
            // Once sorted, a permutation is exactly 0 to count - 1, so an index that is repeated,
            // left out or out of range shows up.
            std::ranges::sort(order);
            std::vector<std::size_t> all(count);
            std::iota(all.begin(), all.end(), 0u);
            EXPECT_EQ(order, all) << count << " seed " << seed;
        }
    }
}

TEST(Shuffled, SeedsReachEveryOrderOfThree) {
    // A shuffle that never leaves an element in place (j drawn below i, not i + 1) or that
    // favours some orders shows here: 600 seeds give each of the 6 orders about 100 times.
    // Keyed by a tuple, not the vector: g++ 12 on a big-endian target warns of the memcmp with
    // which it compares vectors of integers (-Wstringop-overread), a false positive.
    using Order = std::tuple<std::size_t, std::size_t, std::size_t>;
    std::map<Order, int> seen;
    for (std::uint64_t seed = 0; seed < 600; ++seed) {
        const std::vector<std::size_t> order = shuffled(3, seed);
        ASSERT_EQ(order.size(), 3u);
        ++seen[Order{order[0], order[1], order[2]}];
    }
    // An order that never came up has no entry in the map, so the loop below could not notice it.
    EXPECT_EQ(seen.size(), 6u);
    for (const auto& [order, times] : seen)
        EXPECT_TRUE(times > 50 && times < 150) << testing::PrintToString(order) << ": " << times;
}

}  // namespace
}  // namespace unitcheck
