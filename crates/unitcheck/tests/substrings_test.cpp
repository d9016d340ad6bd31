#include "selection/substrings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace unitcheck {
namespace {

// What SubstringSet must agree with: each pattern looked for on its own.
bool naive(const std::vector<std::string>& patterns, std::string_view text) {
    return std::ranges::any_of(patterns, [&](const std::string& pattern) {
        return text.find(pattern) != std::string_view::npos;
    });
}

struct Row {
    std::vector<std::string> patterns;
    std::string text;
    bool found;
};

TEST(SubstringSet, FindsAnyPatternInAText) {
    using namespace std::string_literals;
    const std::vector<Row> rows = {
        {{}, "anything", false},
        {{}, "", false},
        {{""}, "", true},  // the empty pattern is in every text
        {{"x", ""}, "abc", true},
        {{"abc"}, "abc", true},
        {{"abc"}, "ab", false},
        {{"abc"}, "xxabcxx", true},
        {{"abcd", "bc"}, "abce", true},   // found through a fallback, mid-way into a longer one
        {{"abcd", "bcx"}, "abcx", true},  // the fallback's own edge after a failed one
        {{"aab"}, "aaab", true},          // a repeated prefix
        {{"aab"}, "abab", false},
        {{"she", "he", "hers"}, "ushers", true},
        {{"hers", "his"}, "ushe", false},
        {{"\xff\x80"}, "a\xff\x80z", true},  // bytes, not characters
        {{"\xff\x80"}, "a\xff\x81z", false},
        {{"a\0b"s}, "xa\0bx"s, true},  // a NUL is a byte like another
        {{"a\0b"s}, "xab"s, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.patterns) + " in " + row.text);
        EXPECT_EQ(SubstringSet(row.patterns).found_in(row.text), row.found);
        EXPECT_EQ(naive(row.patterns, row.text), row.found);
    }
}

// Short patterns and texts over two or three letters meet every kind of overlap and fallback.
TEST(SubstringSet, AgreesWithLookingForEachPattern) {
    std::mt19937 random(12345);
    const auto word = [&](std::size_t longest, char letters) {
        std::string text(random() % (longest + 1), 'a');
        for (char& c : text) c = char('a' + random() % std::uint32_t(letters));
        return text;
    };
    for (int round = 0; round < 2000; ++round) {
        const char letters = char(2 + round % 2);
        std::vector<std::string> patterns(random() % 6);
        for (std::string& pattern : patterns) pattern = word(5, letters);
        const SubstringSet set(patterns);
        for (int t = 0; t < 20; ++t) {
            const std::string text = word(12, letters);
            ASSERT_EQ(set.found_in(text), naive(patterns, text))
                << testing::PrintToString(patterns) << " in " << text;
        }
    }
}

}  // namespace
}  // namespace unitcheck
