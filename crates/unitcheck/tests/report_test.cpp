/*
 * Pins the text that a run's results turn into in the pretty, terse, json and junit formats, and
 * the text of the list of checks. No check function is called: hand-written outcomes are matched
 * to checks by index and handed to a Ledger, which writes them through a Formatter into a string.
 * run_report drives that path, and report and extra_report call it with two fixed sets of data.
 * The expected texts are literal, so a change to wording, order or number format has to be made
 * here as well.
 */
#include "reports/report.hpp"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "reports/ledger.hpp"
#include "wellformed.hpp"

namespace unitcheck {
namespace {

// The functions can be null because the outcomes are supplied by hand. The `<&>` in one name must
// come out unchanged in pretty and json but as `&lt;&amp;&gt;` in junit.
constexpr std::array checks{
    check("group::passes", nullptr),
    check("group::fails <&>", nullptr),
    check("group::throws", nullptr),
};

// Entry i is the outcome of checks[i], so the two arrays must keep the same order and length. The
// second one has a message of several lines and quotes in its output, which json and junit each
// have to escape in their own way. The times are exact binary fractions, so their six printed
// decimals involve no rounding.
const std::array<Outcome, 3> outcomes{
    Outcome{Verdict::Passed, "", "", 0.5},
    Outcome{Verdict::Unmet, "f.cpp:1:2: the values differ\n  obtained: 1\n  expected: 2",
            "held \"back\"", 0.25},
    Outcome{Verdict::Threw, "an exception escaped the check: boom", "", 0.125},
};

// Nanoseconds in a millisecond, the unit of run_report's `ns`: 1234 * ms is printed as 1.23s by
// pretty and terse and as 1.234000 by json and junit.
constexpr std::int64_t ms = 1'000'000;

// The report of a run whose checks finish with `outcomes` in `order` and that ends after `ns`,
// as the run writes it through its ledger.
std::string run_report(std::span<const Check> checks, std::span<const Outcome> outcomes,
                       std::initializer_list<std::size_t> order, const Formatter& formatter,
                       std::size_t filtered_out, std::int64_t ns) {
    std::ostringstream out;
    // The ledger is given the whole list at the start, and the calls must come as begin, one show
    // for each finished check, then end, which adds the summary.
    Ledger ledger(checks, formatter, filtered_out, 0);
    ledger.begin(out);
    // show is given a modifiable outcome, so it works on copies and the constant tables stay the
    // same for the next test.
    std::vector<Outcome> shown(outcomes.begin(), outcomes.end());
    // `i` is the place of the check in the list, not its turn in finishing; the turn is given by
    // the order of these calls.
    for (const std::size_t i : order) ledger.show(i, shown[i], out);
    ledger.end(out, ns);
    return out.str();
}

// The report of the three outcomes above finishing in the order 2, 0, 1.
std::string report(Format format, bool colour) {
    // Finishing order differs from list order on purpose of comparison: the lines for single
    // checks follow 2, 0, 1, while the failures section and the junit test cases follow the list.
    return run_report(checks, outcomes, {2, 0, 1}, Formatter(format, colour, "suite"), 4,
                      1234 * ms);
}

// The raw string opens with a line break, which makes the blank line before the heading. For each
// check the held-back output comes before the message, and group::fails comes first although
// group::throws finished earlier. Pretty and terse share this block.
constexpr std::string_view failures = R"(
failures:

---- group::fails <&> ----
held "back"
f.cpp:1:2: the values differ
  obtained: 1
  expected: 2

---- group::throws ----
an exception escaped the check: boom

failed checks:
    group::fails <&>
    group::throws
)";

// Each check has its line in the order it finished, and the time at the end is 1234 ms cut to two
// decimals.
TEST(Report, Pretty) {
    EXPECT_EQ(report(Format::Pretty, false),
              "running 3 checks\n"
              "group::throws ... FAILED\n"
              "group::passes ... ok\n"
              "group::fails <&> ... FAILED\n" +
                  std::string(failures) +
                  "\nresult: FAILED. 1 passed; 2 failed; 0 ignored; "
                  "4 filtered out; finished in 1.23s\n");
}

TEST(Report, PrettyInColour) {
    const std::string text = report(Format::Pretty, true);
    // Only the verdict word is coloured, 32 for green and 31 for red, and the reset follows it
    // directly, so names and counts stay plain.
    EXPECT_NE(text.find("group::passes ... \x1b[32mok\x1b[0m\n"), std::string::npos);
    EXPECT_NE(text.find("group::throws ... \x1b[31mFAILED\x1b[0m\n"), std::string::npos);
    EXPECT_NE(text.find("\nresult: \x1b[31mFAILED\x1b[0m. 1 passed"), std::string::npos);
}

TEST(Report, PrettyWhenAllPass) {
    // The list is cut to one check while the outcomes keep all three, which works because only
    // index 0 is shown. With no failure the whole failures section is absent, and 4 ms rounds down
    // to 0.00s.
    EXPECT_EQ(run_report(std::span(checks).first(1), outcomes, {0},
                         Formatter(Format::Pretty, false, "suite"), 0, 4 * ms),
              "running 1 check\ngroup::passes ... ok\n\nresult: ok. 1 passed; 0 failed; "
              "0 ignored; 0 filtered out; finished in 0.00s\n");
}

TEST(Report, FirstLineCountsChecksInTheNumberTheyTake) {
    struct Case {
        std::size_t count;
        std::string_view line;
    };
    // Zero takes the plural like two, so only a count of exactly one may drop the s.
    for (const Format format : {Format::Pretty, Format::Terse}) {
        for (const Case& c : {Case{0, "running 0 checks\n"}, Case{1, "running 1 check\n"},
                              Case{2, "running 2 checks\n"}}) {
            std::string out;
            {
                // The inner block ends the sink's life before `out` is compared, so text that it
                // passes on only at its end is not missed.
                Sink sink(drain_to_string, &out);
                Formatter(format, false, "suite").started(sink, c.count);
            }
            EXPECT_EQ(out, c.line) << "count " << c.count;
        }
    }
}

TEST(Report, Terse) {
    // The marks follow finishing order: F for group::throws, a dot for group::passes, F for
    // group::fails.
    EXPECT_EQ(report(Format::Terse, false),
              "running 3 checks\nF.F\n" + std::string(failures) +
                  "\nresult: FAILED. 1 passed; 2 failed; 0 ignored; 4 filtered out; finished in "
                  "1.23s\n");
}

TEST(Report, TerseBreaksLongLines) {
    // One check more than the 80 marks that fit on a line, so the break falls after the 80th dot
    // and the last dot stands alone. The same check can be repeated because the ledger is told
    // which one finished by index, not by name.
    const std::vector<Check> many(81, checks[0]);
    const std::vector<Outcome> passed(81, outcomes[0]);
    std::ostringstream out;
    Ledger ledger(many, Formatter(Format::Terse, false, "suite"), 0, 0);
    ledger.begin(out);
    for (std::size_t i = 0; i < 81; ++i) {
        Outcome outcome = passed[i];
        ledger.show(i, outcome, out);
    }
    ledger.end(out, 0);
    // The line break after 80 marks and the one that closes the marks are separate, so the second
    // row is followed by one blank line before the result.
    EXPECT_TRUE(out.str().starts_with("running 81 checks\n" + std::string(80, '.') +
                                      "\n.\n\nresult: ok. 81 passed;"))
        << out.str();
}

TEST(Report, JsonIsOneObjectALine) {
    // A failed check carries both message and output, even when the output is empty, while the
    // passing one carries neither. In this raw string `\n` is a backslash and a letter, which is
    // how a message of several lines stays on one line of the report.
    EXPECT_EQ(report(Format::Json, false),
              R"({"event":"started","count":3}
{"event":"check","name":"group::throws","outcome":"failed","time":0.125000,"message":"an exception escaped the check: boom","output":""}
{"event":"check","name":"group::passes","outcome":"ok","time":0.500000}
{"event":"check","name":"group::fails <&>","outcome":"failed","time":0.250000,"message":"f.cpp:1:2: the values differ\n  obtained: 1\n  expected: 2","output":"held \"back\""}
{"event":"summary","outcome":"failed","passed":1,"failed":2,"ignored":0,"not_run":0,"filtered_out":4,"time":1.234000}
)");
    // Each line is parsed on its own, so a raw line break inside a string would split an object
    // and fail here.
    std::istringstream lines(report(Format::Json, false));
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(testing::parse_json_object(line).has_value()) << line;
}

TEST(Report, Junit) {
    // An unmet expectation becomes a failure and an escaped exception an error, and the two are
    // counted apart: 1 and 1 here, where the other formats say 2 failed. The message attribute
    // holds only the first line, and the element's body holds the full text.
    const std::string xml = report(Format::Junit, false);
    EXPECT_EQ(xml, R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites name="suite" tests="3" failures="1" errors="1" skipped="0" time="1.234000">
  <testsuite name="suite" tests="3" failures="1" errors="1" skipped="0" time="1.234000">
    <testcase classname="suite" name="group::passes" time="0.500000"/>
    <testcase classname="suite" name="group::fails &lt;&amp;&gt;" time="0.250000">
      <failure type="unmet expectation" message="f.cpp:1:2: the values differ">f.cpp:1:2: the values differ
  obtained: 1
  expected: 2</failure>
      <system-out>held &quot;back&quot;</system-out>
    </testcase>
    <testcase classname="suite" name="group::throws" time="0.125000">
      <error type="exception" message="an exception escaped the check: boom">an exception escaped the check: boom</error>
    </testcase>
  </testsuite>
</testsuites>
)");
    EXPECT_EQ(testing::xml_problem(xml), std::nullopt);
}

// Attribute normalisation turns raw TAB, LF and CR into spaces; references survive it.
TEST(Report, JunitNamesKeepTabsAndLineBreaks) {
    // The name holds a line break, a tab and a carriage return, and the suite's name a tab, so
    // both attributes of the test case are put to the test.
    const std::array odd{check("line\nbreak\ttab\rreturn", nullptr)};
    const std::array results{Outcome{Verdict::Threw, "first\tline\nsecond", "", 0}};
    const std::string xml =
        run_report(odd, results, {0}, Formatter(Format::Junit, false, "suite\tname"), 0, 0);
    EXPECT_EQ(testing::xml_problem(xml), std::nullopt);
    // The message is cut at its line break before it becomes an attribute, so `first&#9;line` is
    // followed at once by the closing quote, and the body starts again from `first`.
    for (const std::string_view part :
         {R"(<testsuites name="suite&#9;name")",
          R"(<testcase classname="suite&#9;name" name="line&#10;break&#9;tab&#13;return")",
          R"(message="first&#9;line">first)"})
        EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
}

TEST(List, PlainAndJson) {
    std::ostringstream plain, json;
    write_list(plain, std::span(checks).first(2), Format::Pretty);
    write_list(json, std::span(checks).first(1), Format::Json);
    EXPECT_EQ(plain.str(), "group::passes: check\ngroup::fails <&>: check\n");
    // Line and column are read from the check itself, so moving the table in this file does not
    // break the test. The path from __FILE__ is inserted as it is, so it must hold no character
    // that JSON escapes.
    EXPECT_EQ(json.str(), R"({"name":"group::passes","file":")" + std::string(__FILE__) +
                              R"(","line":)" + std::to_string(checks[0].source.line()) +
                              R"(,"column":)" + std::to_string(checks[0].source.column()) +
                              R"(,"ignored":false})" + "\n");
    std::ostringstream ignored_one;
    const std::array marked{ignored("group::later", nullptr)};
    write_list(ignored_one, marked, Format::Json);
    EXPECT_TRUE(ignored_one.str().ends_with(R"(,"ignored":true})"
                                            "\n"))
        << ignored_one.str();
    std::ostringstream plain_ignored;
    // The plain list does not tell an ignored check from another; only the json list has a field
    // for it.
    write_list(plain_ignored, marked, Format::Pretty);
    EXPECT_EQ(plain_ignored.str(), "group::later: check\n");
}

// An ignored check, one that passed after writing, and one that failed, as a shuffled run with
// every extra shown reports them.
constexpr std::array extra_checks{
    ignored("x::later", nullptr),
    check("x::chatty", nullptr),
    check("x::fails", nullptr),
};

// Index by index the outcomes of extra_checks. The time 0.0041 shows the difference in precision:
// 0.004 in pretty, 0.004100 in json and junit.
const std::array<Outcome, 3> extra_outcomes{
    Outcome{Verdict::Ignored, "", "", 0},
    Outcome{Verdict::Passed, "", "said hi", 0.0041},
    Outcome{Verdict::Unmet, "f.cpp:3:4: the values differ", "", 1.5},
};

// Here checks finish in list order, the shuffle seed is 99, 2 checks were filtered out and the run
// took 2 s. Only what `shown` asks for and the colour vary between tests.
std::string extra_report(Format format, Shown shown, bool colour = false) {
    return run_report(extra_checks, extra_outcomes, {0, 1, 2},
                      Formatter(format, colour, "suite", shown, 99), 2, 2000 * ms);
}

TEST(Report, PrettyWithSeedTimesAndPassingOutput) {
    // The ignored check gets no time even when times are asked for, since it never ran. Output of
    // passing checks has a section of its own ahead of the failures.
    EXPECT_EQ(extra_report(Format::Pretty, {.times = true, .passing_output = true}),
              "running 3 checks\n"
              "shuffle seed: 99\n"
              "x::later ... ignored\n"
              "x::chatty ... ok <0.004s>\n"
              "x::fails ... FAILED <1.500s>\n"
              "\nsuccesses:\n\n---- x::chatty ----\nsaid hi\n"
              "\nfailures:\n\n---- x::fails ----\nf.cpp:3:4: the values differ\n"
              "\nfailed checks:\n    x::fails\n"
              "\nresult: FAILED. 1 passed; 1 failed; 1 ignored; 2 filtered out; finished in "
              "2.00s\n");
    // With nothing extra asked for, the time, the passing check's output and the heading above it
    // must all be gone.
    const std::string plain = extra_report(Format::Pretty, {});
    EXPECT_NE(plain.find("\nx::chatty ... ok\n"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("said hi"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("successes:"), std::string::npos) << plain;
    const std::string coloured = extra_report(Format::Pretty, {}, true);
    EXPECT_NE(coloured.find("x::later ... \x1b[33mignored\x1b[0m\n"), std::string::npos);
}

TEST(Report, TerseMarksIgnoredChecks) {
    // Asking for times leaves the terse marks as they are: i for ignored, a dot for passed, F for
    // failed.
    const std::string text = extra_report(Format::Terse, {.times = true});
    EXPECT_TRUE(text.starts_with("running 3 checks\nshuffle seed: 99\ni.F\n")) << text;
    EXPECT_NE(text.find("1 passed; 1 failed; 1 ignored; 2 filtered out"), std::string::npos);
}

TEST(Report, JsonWithIgnoredAndPassingOutput) {
    // The ignored check has a time of zero but neither message nor output. The passing check has
    // an output field here because it was asked for, and still no message.
    const std::string json = extra_report(Format::Json, {.passing_output = true});
    EXPECT_EQ(json, R"({"event":"started","count":3,"shuffle_seed":99}
{"event":"check","name":"x::later","outcome":"ignored","time":0.000000}
{"event":"check","name":"x::chatty","outcome":"ok","time":0.004100,"output":"said hi"}
{"event":"check","name":"x::fails","outcome":"failed","time":1.500000,"message":"f.cpp:3:4: the values differ","output":""}
{"event":"summary","outcome":"failed","passed":1,"failed":1,"ignored":1,"not_run":0,"filtered_out":2,"time":2.000000}
)");
    EXPECT_EQ(extra_report(Format::Json, {}).find("said hi"), std::string::npos);
}

TEST(Report, JunitSkipsIgnoredChecksAndCarriesTheSeed) {
    // The seed is a property of the suite, placed before the test cases. The ignored check counts
    // in both tests and skipped, and the failed check, having written nothing, has no system-out
    // element.
    const std::string xml = extra_report(Format::Junit, {.passing_output = true});
    EXPECT_EQ(xml, R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites name="suite" tests="3" failures="1" errors="0" skipped="1" time="2.000000">
  <testsuite name="suite" tests="3" failures="1" errors="0" skipped="1" time="2.000000">
    <properties>
      <property name="shuffle_seed" value="99"/>
    </properties>
    <testcase classname="suite" name="x::later" time="0.000000">
      <skipped/>
    </testcase>
    <testcase classname="suite" name="x::chatty" time="0.004100">
      <system-out>said hi</system-out>
    </testcase>
    <testcase classname="suite" name="x::fails" time="1.500000">
      <failure type="unmet expectation" message="f.cpp:3:4: the values differ">f.cpp:3:4: the values differ</failure>
    </testcase>
  </testsuite>
</testsuites>
)");
    EXPECT_EQ(testing::xml_problem(xml), std::nullopt);
    EXPECT_EQ(extra_report(Format::Junit, {}).find("said hi"), std::string::npos);
}

TEST(DropUnshownOutput, FreesOnlyWhatTheReportWillNotShow) {
    struct Case {
        Verdict verdict;
        bool show_output;
        bool kept;
    };
    // Only a passed check whose output is not to be shown gives it up; a failed one keeps it
    // whatever the flag says, because the failures section needs it.
    for (const Case c : {Case{Verdict::Passed, false, false}, Case{Verdict::Passed, true, true},
                         Case{Verdict::Unmet, false, true}, Case{Verdict::Threw, false, true}}) {
        // A megabyte is far beyond what a string stores inside itself, so the capacity tells
        // whether the heap memory was released.
        Outcome outcome{c.verdict, "message", std::string(1 << 20, 'x'), 0};
        drop_unshown_output(outcome, c.show_output);
        EXPECT_EQ(outcome.output.size(), c.kept ? 1u << 20 : 0u) << int(c.verdict);
        // Memory given back, not just emptied: a cleared string would keep its megabyte.
        EXPECT_EQ(outcome.output.capacity() >= 1u << 20, c.kept) << int(c.verdict);
        EXPECT_EQ(outcome.message, "message");
    }
}

}  // namespace
}  // namespace unitcheck
