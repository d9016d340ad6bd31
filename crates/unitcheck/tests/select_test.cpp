#include "select.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace unitcheck {
namespace {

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
    ASSERT_EQ(selected.size(), checks.size());
    for (std::size_t i = 0; i < checks.size(); ++i) {
        EXPECT_EQ(selected[i].source.line(), checks[i].source.line());
    }
}

}  // namespace
}  // namespace unitcheck
