#include "reports/ledger.hpp"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>

#include "pipe.hpp"
#include "wellformed.hpp"

namespace unitcheck {
namespace {

constexpr std::int64_t ms = 1'000'000;

constexpr std::array checks{check("group::fails", nullptr), check("group::passes", nullptr),
                            check("group::crashes \"<&>\"", nullptr),
                            check("group::bystander", nullptr), check("group::waits", nullptr)};

struct Written {
    std::string out, err;
};

// Check 0 failed and 1 passed (both shown), 2 crashed while 3 ran and 4 had not started.
Written ending(Format format) {
    Ledger ledger(checks, format, false, "suite", 7, 0);
    ledger.starting(0, 0);
    ledger.starting(1, 0);
    ledger.ended(0);
    ledger.ended(1);
    ledger.finished(0, Outcome{Verdict::Unmet, "f.cpp:1:2: the values differ", "held", 0.25});
    ledger.finished(1, Outcome{Verdict::Passed, "", "", 0.5});
    ledger.starting(2, 1000 * ms);
    ledger.starting(3, 1500 * ms);
    ledger.settle(0);
    testing::Pipe out, err;
    ledger.write_ending(out.write_end(), err.write_end(), 2,
                        ledger.prepare("crashed: signal 11 (SIGSEGV)", "did not \"finish\""),
                        2250 * ms);
    return {out.read_all(), err.read_all()};
}

TEST(Ledger, EndingInPrettyFormat) {
    const Written written = ending(Format::Pretty);
    EXPECT_EQ(written.err,
              "check group::crashes \"<&>\" crashed: signal 11 (SIGSEGV)\n"
              "check group::bystander did not \"finish\"\n");
    EXPECT_EQ(written.out,
              "group::crashes \"<&>\" ... FAILED\n"
              "group::bystander ... FAILED\n"
              "\nfailures:\n"
              "\n---- group::fails ----\nheld\nf.cpp:1:2: the values differ\n"
              "\n---- group::crashes \"<&>\" ----\ncrashed: signal 11 (SIGSEGV)\n"
              "\n---- group::bystander ----\ndid not \"finish\"\n"
              "\nfailed checks:\n    group::fails\n    group::crashes \"<&>\"\n"
              "    group::bystander\n"
              "\nresult: FAILED. 1 passed; 3 failed; 0 ignored; 7 filtered out; finished in "
              "2.25s\n");
}

TEST(Ledger, EndingInTerseFormat) {
    EXPECT_TRUE(ending(Format::Terse).out.starts_with("FF\n\nfailures:\n"));
}

TEST(Ledger, EndingInJsonFormat) {
    std::istringstream lines(ending(Format::Json).out);
    std::vector<testing::JsonObject> events;
    for (std::string line; std::getline(lines, line);) {
        auto event = testing::parse_json_object(line);
        ASSERT_TRUE(event.has_value()) << line;
        events.push_back(std::move(*event));
    }
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].at("name").text, "group::crashes \"<&>\"");
    EXPECT_EQ(events[0].at("message").text, "crashed: signal 11 (SIGSEGV)");
    EXPECT_EQ(events[0].at("time").text, "1.250000");
    EXPECT_EQ(events[1].at("message").text, "did not \"finish\"");
    EXPECT_EQ(events[1].at("time").text, "0.750000");
    EXPECT_EQ(events[2].at("event").text, "summary");
    EXPECT_EQ(events[2].at("passed").text, "1");
    EXPECT_EQ(events[2].at("failed").text, "3");
    EXPECT_EQ(events[2].at("filtered_out").text, "7");
    EXPECT_EQ(events[2].at("time").text, "2.250000");
}

TEST(Ledger, EndingInJunitFormat) {
    const std::string xml = ending(Format::Junit).out;
    EXPECT_EQ(testing::xml_problem(xml), std::nullopt) << xml;
    for (
        const std::string_view part :
        {R"(<testsuites name="suite" tests="4" failures="1" errors="2" skipped="0" time="2.250000">)",
         R"(<testcase classname="suite" name="group::passes" time="0.500000"/>)",
         R"(name="group::crashes &quot;&lt;&amp;&gt;&quot;" time="1.250000">)",
         R"(message="did not &quot;finish&quot;")"})
        EXPECT_NE(xml.find(part), std::string::npos) << part << '\n' << xml;
    EXPECT_EQ(xml.find("group::waits"), std::string::npos);
}

// A check whose body has ended but is not yet shown counts as not finished once settling
// gives up waiting for it.
TEST(Ledger, SettlingGivesUpOnChecksNotShown) {
    Ledger ledger(checks, Format::Pretty, false, "suite", 0, 0);
    ledger.starting(1, 0);
    ledger.ended(1);
    ledger.settle(ms);
    testing::Pipe out, err;
    ledger.write_ending(out.write_end(), err.write_end(), 0, ledger.prepare("x", "not shown"), 0);
    EXPECT_EQ(err.read_all(), "check group::passes not shown\n");
    EXPECT_TRUE(
        out.read_all().ends_with("0 passed; 1 failed; 0 ignored; 0 filtered out; "
                                 "finished in 0.00s\n"));
}

}  // namespace
}  // namespace unitcheck
