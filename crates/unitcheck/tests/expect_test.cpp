/*
 * Tests what an expectation does when it is met and when it is not, and that a check entry keeps
 * the place where it was written. An unmet expectation throws, so the tests run it inside a helper
 * that catches the throw and hands back its message, which they then compare or search.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <vector>

#include "running/unmet.hpp"
#include "unitcheck/unitcheck.hpp"

namespace unitcheck {
namespace {

struct Oops {
    int code;
};
std::ostream& operator<<(std::ostream& out, const Oops& oops) {
    return out << "Oops(" << oops.code << ")";
}

// Has no stream operator, so a message shows its underlying number: 3 for A.
enum class Plain : std::uint8_t { A = 3 };

// The message an unmet expectation carries, or "" when the expectation held.
template <class Body>
std::string message_of(Body body) {
    // Catches nothing but Unmet; another exception leaves the helper and fails the test that
    // called it.
    try {
        body();
    } catch (const detail::Unmet& unmet) {
        return unmet.message;
    }
    return "";
}

TEST(Expect, MetExpectationsDoNotStopAndReturnTheValue) {
    EXPECT_EQ(message_of([] { expect_eq(std::uint32_t{311520}, 311520); }), "");
    EXPECT_EQ(message_of([] { expect_ok(std::expected<void, Oops>{}); }), "");
    EXPECT_EQ(expect_ok(std::expected<std::string, Oops>("value")), "value");
    EXPECT_EQ(message_of([] { expect_eq(-1, -1L); }), "");
}

TEST(Expect, UnmetOkShowsTheErrorWithItsOperatorAndThePlace) {
    // Passing the place explicitly lets the whole message be compared, line and column included.
    const auto where = std::source_location::current();
    const std::string message =
        message_of([&] { expect_ok(std::expected<int, Oops>(std::unexpected(Oops{7})), where); });
    EXPECT_EQ(message, std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                           std::to_string(where.column()) +
                           ": an error came back where success was required\n  error: Oops(7)");
    EXPECT_NE(message_of([] {
                  expect_ok(std::expected<void, Oops>(std::unexpected(Oops{1})));
              }).find("error: Oops(1)"),
              std::string::npos);
}

struct Unequal {
    std::string message;
    std::string_view obtained;
    std::string_view expected;
};

TEST(Expect, UnmetEqShowsObtainedThenExpected) {
    // The messages are made while this table is built. The row with -1 and 4294967295u needs a
    // comparison by value, since the built-in == would convert -1 to unsigned and find them equal.
    // The 8-bit rows must print as numbers, not as characters.
    const std::vector<Unequal> cases = {
        {message_of([] { expect_eq(std::uint32_t{81993}, std::uint32_t{81992}); }), "81993",
         "81992"},
        {message_of([] { expect_eq(std::uint8_t{7}, std::uint8_t{9}); }), "7", "9"},
        {message_of([] { expect_eq(std::int8_t{-1}, 1); }), "-1", "1"},
        {message_of([] { expect_eq(-1, 4294967295u); }), "-1", "4294967295"},
        {message_of([] { expect_eq(true, false); }), "true", "false"},
        {message_of([] { expect_eq(Plain::A, Plain{4}); }), "3", "4"},
        {message_of([] { expect_eq(std::string("a\"b\n"), "c"); }), R"("a\"b\n")", R"("c")"},
        {message_of([] {
             expect_eq(std::vector<std::uint8_t>{1, 2}, std::vector<std::uint8_t>{1});
         }),
         "[1, 2]", "[1]"},
        {message_of([] { expect_eq(Oops{1}.code, Oops{2}.code); }), "1", "2"},
        {message_of([] { expect_eq(0.5, 0.25); }), "0.5", "0.25"},
    };
    for (const Unequal& c : cases) {
        EXPECT_NE(c.message.find(": the values differ\n  obtained: " + std::string(c.obtained) +
                                 "\n  expected: " + std::string(c.expected)),
                  std::string::npos)
            << c.message;
        // No place is passed in these rows, so the default must name the calling file, not the
        // library's header.
        EXPECT_TRUE(c.message.starts_with(__FILE__)) << c.message;
    }
}

TEST(Expect, TheStopIsNotAStdException) {
    bool swallowed = false;
    const std::string message = message_of([&] {
        // Stands for a check's own handler: the stop must pass through it and reach message_of, or
        // the code under test could hide a failed expectation.
        try {
            expect_eq(1, 2);
        } catch (const std::exception&) {
            swallowed = true;
        }
    });
    EXPECT_FALSE(swallowed);
    EXPECT_NE(message.find("the values differ"), std::string::npos);
}

TEST(Check, EveryEntryRecordsItsOwnLine) {
    // Being constexpr, this also requires that check works at compile time. The two entries must
    // stay on adjacent lines, because their recorded lines are expected to differ by exactly 1.
    constexpr std::array list{
        check("one", nullptr),
        check("two", nullptr),
    };
    EXPECT_EQ(list[1].source.line(), list[0].source.line() + 1);
    EXPECT_EQ(std::string_view(list[0].source.file_name()), __FILE__);
    EXPECT_EQ(list[0].name, "one");
}

}  // namespace
}  // namespace unitcheck
