// Runs quarlin-checks and unitcheck-fixture as subprocesses and checks what a user sees.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "scratch.hpp"
#include "wellformed.hpp"

namespace unitcheck::testing {
namespace {

const std::string checks_program = QUARLIN_CHECKS;
const std::string fixture = UNITCHECK_FIXTURE;
// In list order, which the tests below rely on by index. A check added to the program needs its
// name here at its place, and the counts of 3 in the expected reports change with it.
const std::vector<std::string> quarlin_names = {
    "tests::applies_dazodavu_fields",
    "tests::run_relocation_is_image_relative",
    "tests::section_alignment_uses_absolute_image_address",
};

// Turns "finished in 0.03s" into "finished in T" so that whole reports can be compared. The
// pattern wants exactly two decimals, so a report with another time format stays as it is and the
// comparison fails.
std::string without_time(const std::string& text) {
    return std::regex_replace(text, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in T");
}

// One run and what it must give. The two views point at string literals in the table, so a text
// built at run time must not be put there unless it outlives the row.
struct Status {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    std::string_view out_part;  // for 101 with an empty out_part: nothing on stdout at all
    std::string_view err_part;
};

// Status 101 stands for two outcomes: a command line that is refused, which leaves standard output
// empty, and a run with failing checks, which reports there as usual. The fixture has 16 checks,
// so its counts must add up to that: 7 + 7 + 2 for the whole list, 4 passed + 12 filtered out for
// "pass::".
TEST(EndToEnd, ExitStatus) {
    const std::string_view not_count = "is not a whole number greater than 0";
    const std::vector<Status> rows = {
        {checks_program,
         {},
         {},
         0,
         "result: ok. 3 passed; 0 failed; 0 ignored; 0 filtered out",
         ""},
        {checks_program, {"alignment"}, {}, 0, "1 passed; 0 failed; 0 ignored; 2 filtered out", ""},
        {checks_program,
         {"relocation"},
         {},
         0,
         "tests::run_relocation_is_image_relative ... ok",
         ""},
        {checks_program, {"tests::"}, {}, 0, "3 passed", ""},
        {checks_program, {"no such check"}, {}, 0, "running 0 checks", ""},
        {checks_program, {"--help"}, {}, 0, "Usage: quarlin-checks [OPTIONS] [FILTER...]", ""},
        {checks_program, {"-h"}, {}, 0, "--test-threads N", ""},
        {checks_program, {"--list"}, {}, 0, "tests::applies_dazodavu_fields: check", ""},
        {checks_program, {"--test-threads", "1"}, {}, 0, "3 passed", ""},
        {checks_program, {"--test-threads", "0"}, {}, 101, "", not_count},
        {checks_program, {"--test-threads", "-1"}, {}, 101, "", not_count},
        {checks_program, {"--test-threads", "abc"}, {}, 101, "", not_count},
        {checks_program, {"--test-threads", ""}, {}, 101, "", not_count},
        {checks_program, {"--test-threads", "+3"}, {}, 101, "", not_count},
        {checks_program, {"--test-threads", "99999999999999999999999"}, {}, 101, "", "too large"},
        {checks_program, {"--test-threads=0"}, {}, 101, "", not_count},
        {checks_program, {"--test-threads"}, {}, 101, "", "needs a value"},
        {checks_program, {"--frobnicate"}, {}, 101, "", "unknown option '--frobnicate'"},
        {checks_program, {"--timeout", "0"}, {}, 101, "", "--timeout: '0' is not"},
        {checks_program, {"--timeout", "5"}, {}, 0, "3 passed", ""},
        {checks_program, {"--format", "xml"}, {}, 101, "", "--format"},
        {checks_program, {"--color", "sometimes"}, {}, 101, "", "--color"},
        {checks_program, {"--ignored", "--include-ignored"}, {}, 101, "", "exclude each other"},
        {checks_program, {"--shuffle-seed", "-1"}, {}, 101, "", "'-1' is not a whole number"},
        {checks_program, {"--shuffle-seed=x"}, {}, 101, "", "'x' is not a whole number"},
        {checks_program, {"--shuffle-seed", "18446744073709551616"}, {}, 101, "", "larger than"},
        {checks_program, {"--logfile="}, {}, 101, "", "--logfile: the path is empty"},
        {checks_program, {"--logfile", "/nonexistent/dir/report"}, {}, 101, "", "/nonexistent"},
        {checks_program, {"--shuffle-seed", "0"}, {}, 0, "shuffle seed: 0\n", ""},
        {checks_program, {"--shuffle"}, {}, 0, "3 passed", ""},
        {checks_program, {"--report-time", "--show-output"}, {}, 0, "3 passed", ""},
        {checks_program, {}, {{"UNITCHECK_THREADS", "0"}}, 101, "", "UNITCHECK_THREADS"},
        {checks_program, {}, {{"UNITCHECK_THREADS", "abc"}}, 101, "", "UNITCHECK_THREADS"},
        {checks_program, {}, {{"UNITCHECK_THREADS", ""}}, 101, "", "UNITCHECK_THREADS"},
        {checks_program, {}, {{"UNITCHECK_THREADS", "-2"}}, 101, "", "UNITCHECK_THREADS"},
        {checks_program, {}, {{"UNITCHECK_THREADS", "2"}}, 0, "3 passed", ""},
        {checks_program,
         {"--test-threads", "2"},
         {{"UNITCHECK_THREADS", "abc"}},
         0,
         "3 passed",
         ""},
        {fixture, {}, {}, 101, "result: FAILED. 7 passed; 7 failed; 2 ignored; 0 filtered out", ""},
        {fixture,
         {"pass::"},
         {},
         0,
         "result: ok. 4 passed; 0 failed; 0 ignored; 12 filtered out",
         ""},
        {fixture, {"fail::byte_values"}, {}, 101, "result: FAILED. 0 passed; 1 failed", ""},
        {fixture, {"--fail-if-none", "--exact", "pass::"}, {}, 101, "", "no check is selected"},
        {fixture, {"--fail-if-none", "--list", "none"}, {}, 101, "", "no check is selected"},
        {fixture, {"--fail-if-none", "--ignored", "pass::"}, {}, 101, "", "no check is selected"},
        {fixture, {"--fail-if-none", "pass::"}, {}, 0, "result: ok. 4 passed; 0 failed;", ""},
        {fixture,
         {"--hex-filters", "--exact", "706173733a3a72657475726e73"},
         {},
         0,
         "result: ok. 1 passed; 0 failed; 0 ignored; 15 filtered out",
         ""},
        {fixture, {"--hex-filters", "7"}, {}, 101, "", "--hex-filters: '7' is not"},
    };
    for (const Status& row : rows) {
        const Finished run = run_command({row.program, row.args, row.env});
        // The output is cut to 2000 characters, since a failed row would otherwise print a whole
        // report into the trace; standard error is shown in full.
        SCOPED_TRACE(row.program + " " + ::testing::PrintToString(row.args) + " " +
                     ::testing::PrintToString(row.env) + "\nstdout: " + run.out.substr(0, 2000) +
                     "\nstderr: " + run.err);
        EXPECT_EQ(run.status, row.status);
        // A refused command line must explain itself on standard error and print nothing else. In
        // the other rows standard error has to be empty, so a filled err_part in a row that has an
        // out_part would not be looked at.
        if (row.status == 101 && row.out_part.empty()) {
            EXPECT_EQ(run.out, "");  // no check ran
            EXPECT_TRUE(has(run.err, row.err_part));
        } else {
            EXPECT_TRUE(has(run.out, row.out_part));
            EXPECT_EQ(run.err, "");
        }
    }
}

// Twelve runs: three kinds of unusable standard output, each with four command lines. The list and
// the help text run no check, yet losing them must fail the program as well, so that a caller does
// not take a missing text for an empty one.
TEST(EndToEnd, AReportThatCannotBeWrittenFails) {
    for (const Stdout to : {Stdout::DevFull, Stdout::Closed, Stdout::BrokenPipe}) {
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{}, {"--list"}, {"--help"}, {"-q"}}) {
            const Finished run = run_command({checks_program, args, {}, to});
            SCOPED_TRACE(::testing::PrintToString(args) + " to " + std::to_string(int(to)));
            EXPECT_EQ(run.status, 101);
            EXPECT_TRUE(has(run.err, "could not write the report to standard output")) << run.err;
        }
    }
}

TEST(EndToEnd, PrettyReportOfQuarlinChecks) {
    // One thread makes the outcome lines come in list order; with more, the comparison of the
    // whole text below could fail from one run to the next.
    const Finished run = run_command({checks_program, {"--test-threads", "1"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(without_time(run.out),
              "running 3 checks\n"
              "tests::applies_dazodavu_fields ... ok\n"
              "tests::run_relocation_is_image_relative ... ok\n"
              "tests::section_alignment_uses_absolute_image_address ... ok\n"
              "\n"
              "result: ok. 3 passed; 0 failed; 0 ignored; 0 filtered out; finished in T\n");
}

TEST(EndToEnd, TerseReport) {
    // Three spellings of the same format. No thread count is needed here, because a passing check
    // prints a bare dot and the order of finishing cannot be seen.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-q"}, {"--quiet"}, {"--format", "terse"}}) {
        const Finished run = run_command({checks_program, args});
        EXPECT_EQ(without_time(run.out),
                  "running 3 checks\n...\n\nresult: ok. 3 passed; 0 failed; 0 ignored; 0 filtered "
                  "out; finished in T\n");
    }
}

// One command line, what standard output is connected to, and whether colour codes are expected in
// what arrives there.
struct Colour {
    std::vector<std::string> args;
    Stdout to;
    bool coloured;
};

// Without a --color choice the kind of standard output decides: a pipe gets plain text and a
// terminal gets colour. An explicit choice wins over both, as the "always" row on a pipe and the
// "never" row on a terminal show.
TEST(EndToEnd, ColourOnlyWhenAskedOrOnATerminal) {
    const std::vector<Colour> rows = {
        {{}, Stdout::Pipe, false},
        {{"--color", "auto"}, Stdout::Pipe, false},
        {{"--color", "never"}, Stdout::Pipe, false},
        {{"--color", "always"}, Stdout::Pipe, true},
        {{"--color=always", "-q"}, Stdout::Pipe, true},
        {{}, Stdout::Terminal, true},
        {{"--color", "never"}, Stdout::Terminal, false},
    };
    for (const Colour& row : rows) {
        const Finished run = run_command({checks_program, row.args, {}, row.to});
        EXPECT_EQ(run.status, 0);
        // Guards the rows that expect no colour: an empty output would hold no escape code either
        // and would pass the next line.
        EXPECT_TRUE(has(run.out, "3 passed")) << run.out;
        // The escape sequence that switches a terminal to green, which a run with passing checks
        // must contain when coloured.
        EXPECT_EQ(has(run.out, "\x1b[32m"), row.coloured)
            << ::testing::PrintToString(row.args) << " to " << int(row.to);
    }
}

// Filters and options, and the names they must leave, in list order.
struct Selection {
    std::vector<std::string> args;
    std::vector<std::string> names;
};

// The expected names follow the program's list and not the order of the filters. Several filters
// widen the selection and several --skip patterns narrow it: "tests::" selects three names, and
// skipping "fields" leaves two. With --exact a mere part of a name such as "relocation" selects
// nothing, which is still a success with an empty list.
TEST(EndToEnd, ListShowsTheSelection) {
    const std::string& a = quarlin_names[0];
    const std::string& r = quarlin_names[1];
    const std::string& s = quarlin_names[2];
    const std::vector<Selection> rows = {
        {{}, {a, r, s}},
        {{"alignment"}, {s}},
        {{"relocation"}, {r}},
        {{"alignment", "dazodavu"}, {a, s}},
        {{"--exact", r}, {r}},
        {{"--exact", "relocation"}, {}},
        {{"--skip", "relocation"}, {a, s}},
        {{"--skip=relocation", "--skip", "alignment"}, {a}},
        {{"tests::", "--skip", "fields"}, {r, s}},
    };
    for (const Selection& row : rows) {
        std::vector<std::string> args = row.args;
        // Added after the filters, so the rows also show that an option may follow them.
        args.push_back("--list");
        const Finished run = run_command({checks_program, args});
        std::vector<std::string> expected;
        for (const std::string& name : row.names) expected.push_back(name + ": check");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(lines_of(run.out), expected) << ::testing::PrintToString(row.args);
    }
}

TEST(EndToEnd, ExactSelectionRunsOnlyThatCheck) {
    const Finished run = run_command({checks_program, {"--exact", quarlin_names[1]}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(lines_of(run.out).at(1), quarlin_names[1] + " ... ok");
    EXPECT_TRUE(has(run.out, "1 passed; 0 failed; 0 ignored; 2 filtered out"));
}

// Each line of the list must be a JSON object of its own, with the place in the source where that
// check stands.
TEST(EndToEnd, ListAsJsonGivesEachChecksOwnPlace) {
    const Finished run = run_command({checks_program, {"--list", "--format", "json"}});
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 3u);
    // Starting at 0 makes the first check's line at least 1. From then on the lines must rise
    // strictly, so checks that all carried the place of one shared helper would fail here.
    long previous_line = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto object = parse_json_object(lines[i]);
        ASSERT_TRUE(object.has_value()) << lines[i];
        EXPECT_EQ(object->at("name").text, quarlin_names[i]);
        // Compares the end of the path alone, as what comes before it depends on where the sources
        // lie.
        EXPECT_TRUE(object->at("file").text.ends_with("crates/quarlin/src/scenario_checks.cpp"));
        EXPECT_EQ(object->at("ignored").text, "false");
        // stol throws on text that does not start with a number, so a missing or wrongly typed
        // line fails the test too.
        const long line = std::stol(object->at("line").text);
        EXPECT_GT(line, previous_line);
        EXPECT_GT(std::stol(object->at("column").text), 0);
        previous_line = line;
    }
}

// Runs the whole fixture with capturing on. What failing checks wrote must appear under their
// headings, what passing checks wrote must not appear at all, and standard error must stay empty.
TEST(EndToEnd, HeldBackOutputIsShownOnlyForFailures) {
    const Finished run = run_command({fixture, {}});
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.err, "");                 // std::cerr and std::clog were held back too
    EXPECT_LT(run.out.size(), 64u * 1024);  // the passing check's megabyte is not shown
    EXPECT_FALSE(has(run.out, "not reached"));
    EXPECT_FALSE(has(run.out, "swallowed"));
    // These texts are searched for one by one because the run sets no thread count and outcomes
    // may come in any order. The awkward bytes are expected unchanged: this format does not escape
    // them, unlike the XML report tested further down.
    const std::vector<std::string_view> parts = {
        "\n---- fail::expectation_after_output ----\nto cout\nto cerr\nto clog\n",
        "an error came back where success was required\n  error: Local(\"broken thing\")",
        "the values differ\n  obtained: 7\n  expected: 9",
        "an exception escaped the check: runtime trouble",
        "an exception of a type not derived from std::exception escaped the check",
        "\n---- fail::swallow_attempt ----\n",
        "control \x01 bytes \xff\xfe and <&>\"'",
        "\nfailed checks:\n    fail::expectation_after_output\n    fail::error_value\n",
    };
    for (const std::string_view part : parts) EXPECT_TRUE(has(run.out, part)) << part;
    // Line and column are matched as plain numbers so that edits to the fixture do not break the
    // test, while the file name and both values must be exact.
    EXPECT_TRUE(std::regex_search(
        run.out, std::regex("fixture\\.cpp:[0-9]+:[0-9]+: the values differ\n  obtained: 4\n  "
                            "expected: 5\n")));
    for (const std::string_view name : {"pass::returns", "pass::writes_a_lot", "overlap::second"})
        EXPECT_TRUE(has(run.out, std::string(name) + " ... ok\n")) << name;
    // A passing check gets an outcome line but no output block.
    EXPECT_FALSE(has(run.out, "---- pass::"));
}

// The second filter is a part of a name and picks fail::expectation_after_output. With capturing
// off, the megabyte from the passing check must reach standard output, and writes to cerr and clog
// must arrive on standard error instead of in the report.
TEST(EndToEnd, NocaptureLetsOutputThrough) {
    const Finished run = run_command({fixture, {"--nocapture", "pass::writes_a_lot", "fail::exp"}});
    EXPECT_EQ(run.status, 101);
    EXPECT_GT(run.out.size(), 1024u * 1024);
    EXPECT_TRUE(has(run.out, "to cout\n"));
    EXPECT_TRUE(has(run.err, "to cerr\nto clog\n"));
    // The heading is followed at once by the slash that begins a source path. With capturing on,
    // the held output would stand between the two, as in the test above.
    EXPECT_TRUE(has(run.out, "\n---- fail::expectation_after_output ----\n/"));
}

// Takes the names from a JSON list and then compares them with the events of a full run, so the
// test needs no table of the fixture's names.
TEST(EndToEnd, JsonEventsOneObjectALine) {
    const Finished listed = run_command({fixture, {"--list", "--format", "json"}});
    std::vector<std::string> names;
    for (const std::string& line : lines_of(listed.out)) {
        const auto object = parse_json_object(line);
        ASSERT_TRUE(object.has_value()) << line;
        names.push_back(object->at("name").text);
    }
    ASSERT_EQ(names.size(), 16u);

    const Finished run = run_command({fixture, {"--format", "json"}});
    EXPECT_EQ(run.status, 101);
    std::vector<JsonObject> events;
    for (const std::string& line : lines_of(run.out)) {
        // Not const, so that the parsed object can be moved into the list of events.
        auto object = parse_json_object(line);
        ASSERT_TRUE(object.has_value()) << line;
        events.push_back(std::move(*object));
    }
    // One event for each check, plus the start and the summary: 16 + 2 = 18.
    ASSERT_EQ(events.size(), names.size() + 2);
    EXPECT_EQ(events.front().at("event").text, "started");
    EXPECT_EQ(events.front().at("count").text, "16");
    std::vector<std::string> ran;
    // Skips the first and the last event, which describe the run and not a check. Written as i + 1
    // < size, the bound cannot wrap round as size - 1 would for an empty list.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        const JsonObject& event = events[i];
        EXPECT_EQ(event.at("event").text, "check");
        EXPECT_GE(std::stod(event.at("time").text), 0.0);
        ran.push_back(event.at("name").text);
        const bool failed = event.at("outcome").text == "failed";
        // The fixture's names tell the expected outcome: names under fail:: must fail, names under
        // ignored:: must be ignored, and the rest must do neither.
        EXPECT_EQ(failed, ran.back().starts_with("fail::")) << ran.back();
        EXPECT_EQ(event.at("outcome").text == "ignored", ran.back().starts_with("ignored::"));
        // Both keys have to be there for each failed check, whether or not it wrote something, and
        // absent otherwise. A reader of the events can therefore test for the key alone.
        EXPECT_EQ(event.contains("message"), failed);
        EXPECT_EQ(event.contains("output"), failed);
        if (ran.back() == "fail::expectation_after_output") {
            EXPECT_EQ(event.at("output").text, "to cout\nto cerr\nto clog\n");
        }
    }
    // Checks running side by side finish in an order that can change between runs, so both lists
    // are sorted before they are compared. Duplicates survive sorting, so a check reported twice
    // would still show.
    std::ranges::sort(ran);
    std::ranges::sort(names);
    EXPECT_EQ(ran, names);  // every check ran exactly once
    const JsonObject& summary = events.back();
    EXPECT_EQ(summary.at("event").text, "summary");
    EXPECT_EQ(summary.at("outcome").text, "failed");
    EXPECT_EQ(summary.at("passed").text, "7");
    EXPECT_EQ(summary.at("failed").text, "7");
    EXPECT_EQ(summary.at("ignored").text, "2");
}

// This format splits the failed checks in two: 4 failures and 3 errors are the 7 that the other
// formats count as failed. With 2 skipped, the remaining 7 of 16 passed.
TEST(EndToEnd, JunitIsWellFormed) {
    const Finished run = run_command({fixture, {"--format", "junit"}});
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(xml_problem(run.out), std::nullopt) << run.out;
    EXPECT_TRUE(has(
        run.out,
        R"(<testsuites name="unitcheck-fixture" tests="16" failures="4" errors="3" skipped="2")"));
    std::size_t cases = 0;
    // The blank at the end of the searched text keeps closing tags out of the count. Moving on by
    // one character after each hit is enough to find the next element and not the same one again.
    for (std::size_t at = 0; (at = run.out.find("<testcase ", at)) != std::string::npos; ++at)
        ++cases;
    EXPECT_EQ(cases, 16u);
    // The raw string spans lines, so its line breaks and indentation are part of what is expected;
    // reformatting it would break the test. An ignored check is not run and shows a time of zero.
    EXPECT_TRUE(has(run.out, R"(name="ignored::fails" time="0.000000">
      <skipped/>
    </testcase>)"));
    EXPECT_TRUE(has(run.out, "<system-out>to cout\nto cerr\nto clog\n</system-out>"));
    // Markup characters and both quotes have to be escaped within an attribute. The tab is written
    // as a character reference, because an XML parser turns a plain tab in an attribute into a
    // blank. The three bytes at the end are the replacement character U+FFFD in UTF-8.
    EXPECT_TRUE(
        has(run.out, "name=\"fail::awkward &lt;&amp;&gt;&quot;&apos; text&#9;\xEF\xBF\xBD\""));
}

// The two overlap checks report whether they saw each other running, and --nocapture brings those
// lines out although both checks pass.
TEST(EndToEnd, TwoThreadsOverlapAndOneDoesNot) {
    // The option asks for two threads while the environment asks for one, so seeing the checks
    // overlap also proves that the option wins.
    const Finished two =
        run_command({fixture,
                     {"--nocapture", "--test-threads", "2", "overlap::"},
                     {{"UNITCHECK_FIXTURE_WAIT_MS", "60000"}, {"UNITCHECK_THREADS", "1"}}});
    EXPECT_EQ(two.status, 0);
    EXPECT_TRUE(two.out.starts_with("running 2 checks\n")) << two.out;
    EXPECT_TRUE(has(two.out, "first: saw second running\n")) << two.out;
    EXPECT_TRUE(has(two.out, "second: started while first ran\n")) << two.out;

    // Here the environment variable alone sets the thread count. With one thread the second check
    // can start only after the first has finished, and both must say so.
    const Finished one =
        run_command({fixture, {"--nocapture", "overlap::"}, {{"UNITCHECK_THREADS", "1"}}});
    EXPECT_EQ(one.status, 0);
    EXPECT_TRUE(has(one.out, "second: started after first finished\n")) << one.out;
    EXPECT_TRUE(has(one.out, "first: ran alone\n")) << one.out;
}

TEST(EndToEnd, EachCheckRunsOnAThreadNamedAfterIt) {
    // The comparison of names happens inside the fixture's check; what can be seen from here is
    // that exactly one check was selected and that it passed.
    const Finished run = run_command({fixture, {"naming::"}});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(has(run.out, "1 passed; 0 failed")) << run.out;
}

// A command line with the beginning and the end of its report. Lines between the two are not
// compared, which lets a row leave out the details of a failure.
struct Ignoring {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> head;  // the first lines
    std::string summary;            // the last line
};

// Checks that stay ignored are reported before those that run, whatever their place in the list;
// once --include-ignored lets them run, they take their list place again, after pass::returns.
// Each summary accounts for all 16 checks, as in the first row: 1 passed + 2 ignored + 13 filtered
// out.
TEST(EndToEnd, IgnoredChecksAreReportedOrRunAsAsked) {
    const std::vector<Ignoring> rows = {
        {{"ignored::", "pass::returns"},
         0,
         {"running 3 checks", "ignored::passes ... ignored", "ignored::fails ... ignored",
          "pass::returns ... ok"},
         "result: ok. 1 passed; 0 failed; 2 ignored; 13 filtered out; finished in T"},
        {{"--exact", "ignored::passes"},
         0,
         {"running 1 check", "ignored::passes ... ignored", ""},
         "result: ok. 0 passed; 0 failed; 1 ignored; 15 filtered out; finished in T"},
        {{"--ignored", "ignored::", "pass::returns"},
         101,
         {"running 2 checks", "ignored::passes ... ok", "ignored::fails ... FAILED"},
         "result: FAILED. 1 passed; 1 failed; 0 ignored; 14 filtered out; finished in T"},
        {{"--ignored", "pass::"},
         0,
         {"running 0 checks", ""},
         "result: ok. 0 passed; 0 failed; 0 ignored; 16 filtered out; finished in T"},
        {{"--include-ignored", "ignored::passes", "pass::returns"},
         0,
         {"running 2 checks", "pass::returns ... ok", "ignored::passes ... ok", ""},
         "result: ok. 2 passed; 0 failed; 0 ignored; 14 filtered out; finished in T"},
    };
    for (const Ignoring& row : rows) {
        std::vector<std::string> args = row.args;
        // A single thread keeps the outcome lines in start order, which the head of a row depends
        // on. The option goes into the copy, so the trace below shows the row as it is written.
        args.insert(args.begin(), {"--test-threads", "1"});
        const Finished run = run_command({fixture, args});
        SCOPED_TRACE(::testing::PrintToString(row.args) + "\n" + run.out);
        EXPECT_EQ(run.status, row.status);
        const std::vector<std::string> lines = lines_of(without_time(run.out));
        // The report must be longer than the head, or the iterator arithmetic below would run past
        // the end. It also keeps the summary from being one of the head's own lines.
        ASSERT_GT(lines.size(), row.head.size());
        EXPECT_EQ(std::vector(lines.begin(), lines.begin() + std::ptrdiff_t(row.head.size())),
                  row.head);
        EXPECT_EQ(lines.back(), row.summary);
    }
}

// The plain list names ignored checks like the others, and the JSON list tells them apart by a
// flag. Both keep list order: the second command names ignored::passes first, yet pass::returns is
// printed first.
TEST(EndToEnd, ListMarksIgnoredChecks) {
    EXPECT_EQ(run_command({fixture, {"--list", "--ignored"}}).out,
              "ignored::passes: check\nignored::fails: check\n");
    EXPECT_EQ(run_command({fixture, {"--list", "ignored::passes", "pass::returns"}}).out,
              "pass::returns: check\nignored::passes: check\n");
    const Finished run = run_command({fixture, {"--list", "--format", "json"}});
    std::vector<std::string> ignored;
    for (const std::string& line : lines_of(run.out)) {
        const auto object = parse_json_object(line);
        ASSERT_TRUE(object.has_value()) << line;
        const std::string& flag = object->at("ignored").text;
        // Rules out other spellings, such as 0 and 1, which the comparison below would silently
        // take for "not ignored".
        ASSERT_TRUE(flag == "true" || flag == "false") << line;
        if (flag == "true") ignored.push_back(object->at("name").text);
    }
    EXPECT_EQ(ignored, (std::vector<std::string>{"ignored::passes", "ignored::fails"}));
}

// The names in the order their outcome lines came.
std::vector<std::string> finish_order(const std::string& out) {
    std::vector<std::string> names;
    // "pass::returns ... ok" gives "pass::returns". Lines without the dots between blanks, such as
    // the "running" line and the summary, are passed over. Output that a check wrote itself could
    // be mistaken for an outcome, so the callers leave capturing on.
    for (const std::string& line : lines_of(out))
        if (const std::size_t at = line.find(" ... "); at != std::string::npos)
            names.push_back(line.substr(0, at));
    return names;
}

// Gives the digits as printed, or an empty string when there is no seed line. The line break at
// the start of the pattern means that the seed must stand on a line of its own after the first
// one.
std::string printed_seed(const std::string& out) {
    std::smatch match;
    if (!std::regex_search(out, match, std::regex("\nshuffle seed: ([0-9]+)\n"))) return "";
    return match[1];
}

TEST(EndToEnd, ShuffleIsRepeatableFromThePrintedSeed) {
    // One thread, so the lines come in start order; the six checks that pass quickly.
    const std::vector<std::string> base = {"--test-threads", "1",
                                           "pass::", "naming::", "overlap::second"};
    // Runs the base selection with further options behind it. A failed run is reported here, so
    // the callers can go straight to comparing the order.
    const auto run_with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        const Finished run = run_command({fixture, args});
        EXPECT_EQ(run.status, 0) << run.out;
        return run;
    };
    // The order without shuffling, kept as the reference for the set of names: four under pass::,
    // one under naming:: and overlap::second make the 6 expected next.
    const std::vector<std::string> listed = finish_order(run_with({}).out);
    ASSERT_EQ(listed.size(), 6u);

    std::set<std::vector<std::string>> orders;
    // The last seed is 2^64 - 1, the largest that fits in 64 bits; the table of exit statuses has
    // the next number, which must be refused. Each seed is given once as a separate word and once
    // after an equals sign, and both must lead to the same order.
    for (const std::string seed : {"1", "2", "3", "4", "5", "18446744073709551615"}) {
        const Finished first = run_with({"--shuffle-seed", seed});
        const Finished again = run_with({"--shuffle-seed=" + seed});
        EXPECT_EQ(printed_seed(first.out), seed);
        const std::vector<std::string> order = finish_order(first.out);
        EXPECT_EQ(order, finish_order(again.out)) << seed;
        // A shuffle may move checks but not lose or repeat one.
        EXPECT_TRUE(std::ranges::is_permutation(order, listed)) << seed;
        orders.insert(order);
    }
    EXPECT_GE(orders.size(), 4u);  // 720 orders: six seeds sharing one would be a broken shuffle

    // Without a seed of its own the run has to choose one and print it. Giving that printed seed
    // back must bring the same order, which is what makes a failure that depends on the order
    // repeatable.
    const Finished unseeded = run_with({"--shuffle"});
    const std::string seed = printed_seed(unseeded.out);
    ASSERT_FALSE(seed.empty()) << unseeded.out;
    EXPECT_TRUE(unseeded.out.starts_with("running 6 checks\nshuffle seed: " + seed + "\n"));
    EXPECT_EQ(finish_order(run_with({"--shuffle-seed", seed}).out), finish_order(unseeded.out));
    EXPECT_EQ(printed_seed(run_with({}).out), "");  // no seed line without shuffling
}

TEST(EndToEnd, MachineReadableReportsCarryTheSeed) {
    // The first event is compared to its end, so the seed has to be a bare number and the last key
    // of the object. A quoted seed would fail.
    const Finished json =
        run_command({fixture, {"--format", "json", "--shuffle-seed", "42", "pass::returns"}});
    EXPECT_TRUE(json.out.starts_with(R"({"event":"started","count":1,"shuffle_seed":42})"
                                     "\n"))
        << json.out;
    const Finished junit =
        run_command({fixture, {"--format", "junit", "--shuffle-seed", "42", "pass::returns"}});
    // The seed is an element of its own here, so the document is also checked for being well
    // formed with it in place.
    EXPECT_EQ(xml_problem(junit.out), std::nullopt) << junit.out;
    EXPECT_TRUE(has(junit.out, R"(<property name="shuffle_seed" value="42"/>)")) << junit.out;
}

TEST(EndToEnd, ReportTimeShowsEachChecksTime) {
    // Three outcomes in one run: passed and failed checks must show seconds with three decimals in
    // angle brackets, while the ignored one shows none because it was not run.
    const Finished run = run_command(
        {fixture, {"--report-time", "pass::returns", "fail::byte_values", "ignored::passes"}});
    EXPECT_EQ(run.status, 101);
    EXPECT_TRUE(std::regex_search(
        run.out, std::regex("\npass::returns \\.\\.\\. ok <[0-9]+\\.[0-9]{3}s>\n")))
        << run.out;
    EXPECT_TRUE(std::regex_search(
        run.out, std::regex("\nfail::byte_values \\.\\.\\. FAILED <[0-9]+\\.[0-9]{3}s>\n")))
        << run.out;
    EXPECT_TRUE(has(run.out, "\nignored::passes ... ignored\n")) << run.out;
    // A report of this check has no other use for the character, so its absence shows that no time
    // was printed.
    EXPECT_FALSE(has(run_command({fixture, {"pass::returns"}}).out, "<"))
        << "times only when asked";
}

// A command line, and whether the text written by the passing check has to appear in its report.
struct Shown {
    std::vector<std::string> args;
    bool shown;
};

// Pairs each format with and without --show-output. The -q row shows that the terse format, which
// hides names, still gives the output when asked.
TEST(EndToEnd, ShowOutputShowsWhatPassingChecksWrote) {
    const std::vector<Shown> rows = {
        {{"pass::prints"}, false},
        {{"pass::prints", "--show-output"}, true},
        {{"pass::prints", "--show-output", "-q"}, true},
        {{"pass::prints", "--format", "json"}, false},
        {{"pass::prints", "--format", "json", "--show-output"}, true},
        {{"pass::prints", "--format", "junit"}, false},
        {{"pass::prints", "--format", "junit", "--show-output"}, true},
    };
    for (const Shown& row : rows) {
        const Finished run = run_command({fixture, row.args});
        SCOPED_TRACE(::testing::PrintToString(row.args) + "\n" + run.out);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(has(run.out, "printed by a passing check"), row.shown);
    }
    // Two checks pass but only one wrote something. The expected text runs from the heading
    // straight to the result line, so an empty block for pass::returns would break the match.
    const Finished pretty =
        run_command({fixture, {"pass::prints", "pass::returns", "--show-output"}});
    EXPECT_TRUE(
        has(pretty.out,
            "\nsuccesses:\n\n---- pass::prints ----\nprinted by a passing check\n\nresult: ok."))
        << pretty.out;
    const Finished junit =
        run_command({fixture, {"pass::prints", "--format", "junit", "--show-output"}});
    EXPECT_EQ(xml_problem(junit.out), std::nullopt) << junit.out;
    EXPECT_TRUE(has(junit.out, "<system-out>printed by a passing check\n</system-out>"));
    const Finished json =
        run_command({fixture, {"pass::prints", "--format", "json", "--show-output"}});
    const auto event = parse_json_object(lines_of(json.out).at(1));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->at("output").text, "printed by a passing check\n");
}

// The permission bits alone: a regular file with st_mode 0100640 gives 0640. A file that cannot be
// examined gives 0, which no caller expects, so a missing report fails the comparison. Links are
// followed, so the mode is that of the file at the end.
unsigned mode_of(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(EndToEnd, LogfileTakesTheWholeReport) {
    const Scratch dir;
    // The mask can be read only by setting it, so it is put back at once. It belongs to the whole
    // process: a file created by another thread between the two calls would get too wide a mode.
    const mode_t mask = umask(0);
    umask(mask);
    // Output let through by --nocapture stays on standard output, out of the JSON document.
    const Finished json = run_command(
        {fixture,
         {"--nocapture", "--format", "json", "--logfile", dir / "report.json", "pass::prints"}});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "printed by a passing check\n");
    const std::vector<std::string> events = lines_of(contents(dir / "report.json"));
    ASSERT_EQ(events.size(), 3u);
    for (const std::string& line : events) EXPECT_TRUE(parse_json_object(line).has_value()) << line;
    // A new report gets the mode that an ordinary newly created file would have: with a mask of
    // 022, 0666 becomes 0644. The narrow mode of a temporary file must not show through.
    EXPECT_EQ(mode_of(dir / "report.json"), 0666 & ~mask);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"report.json"});  // nothing left beside it

    // A failing run replaces the old report and keeps its mode; the list goes there too.
    ASSERT_EQ(chmod((dir / "report.json").c_str(), 0640), 0);
    // The slash binds tighter than the plus, so the path is put together first and the option name
    // goes in front of it.
    const Finished failing =
        run_command({fixture, {"--logfile=" + dir / "report.json", "fail::byte"}});
    EXPECT_EQ(failing.status, 101);
    EXPECT_EQ(failing.out, "");
    EXPECT_TRUE(has(contents(dir / "report.json"), "result: FAILED. 0 passed; 1 failed"));
    // The mode set by chmod above must still be there after the rewrite. With a mask of 022 a new
    // file would have 0644, so the two cases can be told apart.
    EXPECT_EQ(mode_of(dir / "report.json"), 0640u);
    const Finished listed =
        run_command({fixture, {"--list", "--logfile", dir / "list", "pass::returns"}});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(contents(dir / "list"), "pass::returns: check\n");

    // A report that cannot take PATH's place fails the run and leaves no file behind.
    std::filesystem::create_directory(dir / "taken");
    // The path names a directory, which a file cannot replace.
    const Finished blocked = run_command({fixture, {"--logfile", dir / "taken", "pass::returns"}});
    EXPECT_EQ(blocked.status, 101);
    EXPECT_TRUE(has(blocked.err, "could not write the report to " + dir / "taken")) << blocked.err;
    // The exact list of names shows that the blocked run left no half-written file beside its
    // target.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"list", "report.json", "taken"}));

    // --help still goes to standard output.
    const Finished help = run_command({fixture, {"--help", "--logfile", dir / "help"}});
    EXPECT_TRUE(has(help.out, "--logfile PATH"));
    EXPECT_FALSE(std::filesystem::exists(dir / "help"));
}

// A whole JSON report of one passing check: started, the check, the summary.
void expect_whole_report(const std::string& text) {
    const std::vector<std::string> events = lines_of(text);
    // ASSERT leaves this function and not the test that called it, so a caller goes on with its
    // next expectation. The size has to be checked before events[2] is read.
    ASSERT_EQ(events.size(), 3u) << text;
    for (const std::string& line : events) EXPECT_TRUE(parse_json_object(line).has_value()) << line;
    EXPECT_TRUE(has(events[2], R"("event":"summary")")) << text;
}

// Shared by the log file tests: one quick check that passes, reported as three JSON lines, which
// is the shape that expect_whole_report looks for.
const std::vector<std::string> one_check = {"--format", "json", "pass::returns"};

std::vector<std::string> logging_to(const std::string& path) {
    std::vector<std::string> args = {"--logfile", path};
    args.insert(args.end(), one_check.begin(), one_check.end());
    return args;
}

// A device, whether it is named directly or through a link, and the status and reason that the run
// must end with.
struct Device {
    std::string device;
    bool through_link;
    int status;
    std::string_view error;
};

// A device is written into, never replaced. The system's own devices serve; named directly,
// they are written by nobody, so that a harness that would replace them as root cannot.
TEST(EndToEnd, LogfileWritesIntoADeviceInPlace) {
    const Scratch dir;
    const std::vector<Device> rows = {
        {"/dev/null", false, 0, ""},
        {"/dev/null", true, 0, ""},
        {"/dev/full", false, 101, ": No space left on device"},
        {"/dev/full", true, 101, ": No space left on device"},
    };
    for (const Device& row : rows) {
        // The link of the previous row has to go first, since create_symlink throws if the name is
        // taken. In the first row there is nothing to remove, which is not an error.
        std::filesystem::remove(dir / "link");
        std::filesystem::create_symlink(row.device, dir / "link");
        const std::string path = row.through_link ? dir / "link" : row.device;
        std::vector<std::string> args = logging_to(path);
        std::string program = fixture;
        // Root could replace an entry in /dev. For a directly named device setpriv first gives up
        // the user, the group and the supplementary groups and then starts the fixture, which
        // therefore becomes an argument in front of its own options. Through a link no such step
        // is taken.
        if (!row.through_link && geteuid() == 0) {
            args.insert(args.begin(),
                        {"--reuid=65534", "--regid=65534", "--clear-groups", fixture});
            program = "/usr/bin/setpriv";
        }
        const Finished run = run_command({program, args});
        SCOPED_TRACE(path + " -> " + row.device + "\n" + run.err);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.out, "");
        // The whole of standard error is compared, and the message has to name the path as the
        // user gave it, even when that is a link and the trouble lies with the device behind it.
        EXPECT_EQ(run.err, row.status == 0 ? ""
                                           : "unitcheck-fixture: could not write the report to " +
                                                 path + std::string(row.error) + "\n");
        struct stat device {};
        ASSERT_EQ(stat(row.device.c_str(), &device), 0);
        // The device must still be a character device. Had it been replaced, a regular file would
        // stand here.
        EXPECT_TRUE(S_ISCHR(device.st_mode));
        EXPECT_EQ(std::filesystem::read_symlink(dir / "link"), row.device);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"link"});  // nothing left beside it
    }
}

// A label for the trace, and a function that sets up the receiving end inside the scratch
// directory of its row.
struct Into {
    std::string what;
    std::function<Stream(const Scratch&)> make;
};

// FIFOs, pipes and sockets, reached by name, by link or as /dev/fd/N (as a shell's process
// substitution gives them), get the whole report and stay what they are.
TEST(EndToEnd, LogfileStreamsTheReportIntoFifosPipesAndSockets) {
    const std::vector<Into> rows = {
        {"FIFO", [](const Scratch& dir) { return Stream::fifo(dir / "fifo"); }},
        {"link to a FIFO",
         [](const Scratch& dir) {
             Stream fifo = Stream::fifo(dir / "fifo");
             // The target is relative and is resolved from the link's own directory, so the same
             // text works in whichever scratch directory a row gets.
             std::filesystem::create_symlink("fifo", dir / "link");
             return fifo;
         }},
        {"pipe", [](const Scratch&) { return Stream::pipe(); }},
        {"socket", [](const Scratch&) { return Stream::socket(); }},
        {"named socket", [](const Scratch& dir) { return Stream::listener(dir / "socket"); }},
    };
    for (const Into& row : rows) {
        SCOPED_TRACE(row.what);
        // Made before the stream, so it is destroyed after it: the stream's end is given up while
        // its directory is still there.
        const Scratch dir;
        Stream stream = row.make(dir);
        // One row makes a link, and there the link is what gets named; the others use the path
        // that the stream gives for itself.
        const std::string path =
            std::filesystem::exists(dir / "link") ? dir / "link" : stream.path();
        const Finished run = run_command({fixture, logging_to(path)});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        expect_whole_report(stream.text());
        // What was there stays what it was, and nothing is left beside it.
        using Type = std::filesystem::file_type;
        // The pipe and the unnamed socket are given no name in this directory, so their rows have
        // little to compare. Any name but "fifo" and "socket" must be a link, so a regular file
        // left beside them fails here.
        for (const std::string& name : dir.names())
            EXPECT_EQ(std::filesystem::symlink_status(dir / name).type(),
                      name == "fifo"     ? Type::fifo
                      : name == "socket" ? Type::socket
                                         : Type::symlink)
                << name;
    }
    // Standard output and error, whichever they are, are written in place too: through a link,
    // and named directly where a harness that replaced them could not (as root it could).
    const Scratch dir;
    for (const std::string stream : {"stdout", "stderr"}) {
        const std::string device = "/dev/" + stream;
        std::filesystem::create_symlink(device, dir / stream);
        std::vector<std::string> paths = {dir / stream};
        if (geteuid() != 0) paths.push_back(device);
        for (const std::string& path : paths) {
            const Finished run = run_command({fixture, logging_to(path)});
            SCOPED_TRACE(path + "\n" + run.err);
            EXPECT_EQ(run.status, 0);
            // The report has to come out of the stream that was named, so it is looked for in
            // standard error when the path leads there.
            expect_whole_report(stream == "stdout" ? run.out : run.err);
            EXPECT_TRUE(std::filesystem::is_symlink(dir / stream));
        }
    }
}

// A descriptor named through /dev/fd or /proc/self/fd is written where it points, at its offset,
// as a shell's >&N would: a log opened for appending keeps what it held.
TEST(EndToEnd, LogfileWritesThroughADescriptorWhereItPoints) {
    const Scratch dir;
    std::ofstream(dir / "log") << "earlier line\n";
    const int fd = open((dir / "log").c_str(), O_WRONLY | O_APPEND);  // inherited by the child
    ASSERT_GE(fd, 0);
    // The link leads to a descriptor number and not to the file itself. It is resolved by the
    // process that opens it, so it works in the child because the child inherits the same number.
    std::filesystem::create_symlink("/dev/fd/" + std::to_string(fd), dir / "link");
    struct stat before {};
    ASSERT_EQ(stat((dir / "log").c_str(), &before), 0);
    const std::vector<std::string> paths = {"/dev/fd/" + std::to_string(fd),
                                            "/proc/self/fd/" + std::to_string(fd), dir / "link"};
    // Three names for one descriptor, used one after the other. Each run has to add to what the
    // runs before it wrote, so the order of the paths does not matter but the total does.
    for (const std::string& path : paths) {
        const Finished run = run_command({fixture, logging_to(path)});
        EXPECT_EQ(run.status, 0) << path << '\n' << run.err;
    }
    // Closed only after the last run, because each child needs to inherit it.
    close(fd);
    const std::string text = contents(dir / "log");
    ASSERT_TRUE(text.starts_with("earlier line\n")) << text;
    // The earlier line is 13 bytes long with its line break. What follows is 3 reports of 3 lines
    // each, hence 9.
    const std::vector<std::string> lines = lines_of(text.substr(13));
    ASSERT_EQ(lines.size(), 9u) << text;
    for (const std::string& line : lines) EXPECT_TRUE(parse_json_object(line).has_value()) << line;
    struct stat after {};
    ASSERT_EQ(stat((dir / "log").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, not a new one in its place
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"link", "log"}));
}

// The links are made inside the directory "in", and the path of the report is relative to that
// directory too.
struct Linked {
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    std::string report;                                      // where the report must land
    unsigned mode;                                           // 0: that of a new file
};

// A link is followed: the file at its end gets the report, and the link stays a link.
TEST(EndToEnd, LogfileFollowsLinksToTheFileTheyName) {
    const mode_t mask = umask(0);
    umask(mask);
    // The rows cover a link to an existing file, a dangling link, a chain of two links, and a link
    // that leads out of its directory. In the last one "../outside.json" seen from "in" lands in
    // the scratch directory itself.
    const std::vector<Linked> rows = {
        {{{"report.json", "artifacts/report.json"}}, "artifacts/report.json", 0640},
        {{{"report.json", "artifacts/new.json"}}, "artifacts/new.json", 0},  // dangling
        {{{"report.json", "chain"}, {"chain", "artifacts/new.json"}}, "artifacts/new.json", 0},
        {{{"report.json", "../outside.json"}}, "../outside.json", 0},
    };
    for (const Linked& row : rows) {
        const Scratch dir;
        std::filesystem::create_directories(dir / "in/artifacts");
        const std::string report = dir / ("in/" + row.report);
        // Only a row with a mode starts with an old report. In the others the target does not
        // exist yet, and the run has to create it at the far end of the link.
        if (row.mode != 0) {
            std::ofstream(report) << "old report\n";
            ASSERT_EQ(chmod(report.c_str(), row.mode), 0);
        }
        for (const auto& [name, target] : row.links)
            std::filesystem::create_symlink(target, dir / ("in/" + name));
        const std::string path = dir / "in/report.json";
        SCOPED_TRACE(path + " -> " + report);
        const Finished run = run_command({fixture, logging_to(path)});
        EXPECT_EQ(run.status, 0) << run.err;
        expect_whole_report(contents(report));
        // An existing report keeps its mode of 0640; a new one gets what the process's mask leaves
        // of 0666.
        EXPECT_EQ(mode_of(report), row.mode != 0 ? row.mode : 0666 & ~mask);
        // read_symlink gives the stored text without resolving it, so this shows that each link,
        // including the middle one of the chain, is untouched.
        for (const auto& [name, target] : row.links)
            EXPECT_EQ(std::filesystem::read_symlink(dir / ("in/" + name)), target);
        // Nothing is left beside the report.
        const std::filesystem::path folder = std::filesystem::path(report).parent_path();
        // Looks for names that go on after the report's own, with ".json." in them. The finished
        // "new.json" has no second dot and passes.
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            EXPECT_FALSE(has(entry.path().filename().string(), ".json.")) << entry.path();
    }
}

// A directory cannot take a report, named or linked to: the run fails before any check runs.
TEST(EndToEnd, LogfileRefusesADirectory) {
    const Scratch dir;
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink("folder", dir / "link");
    // The same directory by name, by link and with a slash at the end; the message must repeat the
    // path in the form given.
    for (const std::string& path : {dir / "folder", dir / "link", dir / "folder/"}) {
        const Finished run = run_command({fixture, logging_to(path)});
        EXPECT_EQ(run.status, 101) << path;
        // Empty output and a directory that is still empty show that the refusal came before a
        // report was begun.
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(has(run.err, path + ": Is a directory")) << run.err;
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"folder", "link"}));
        EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
    }
}

// Like the colour rows above, with environment variables added for the run.
struct Conventions {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    Stdout to;
    bool coloured;
};

// The rows fix an order of precedence. --color wins over the environment; NO_COLOR and a dumb TERM
// win over CLICOLOR_FORCE; and CLICOLOR_FORCE wins over standard output being a pipe. An empty
// NO_COLOR and a CLICOLOR_FORCE of 0 count as not set, so the kind of output decides again.
TEST(EndToEnd, ColourFollowsTheEnvironmentsConventions) {
    const std::vector<Conventions> rows = {
        {{}, {{"NO_COLOR", "1"}}, Stdout::Terminal, false},
        {{}, {{"NO_COLOR", ""}}, Stdout::Terminal, true},
        {{}, {{"TERM", "dumb"}}, Stdout::Terminal, false},
        {{}, {{"TERM", "xterm"}}, Stdout::Terminal, true},
        {{}, {{"CLICOLOR_FORCE", "1"}}, Stdout::Pipe, true},
        {{}, {{"CLICOLOR_FORCE", "0"}}, Stdout::Pipe, false},
        {{}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, Stdout::Pipe, false},
        {{}, {{"CLICOLOR_FORCE", "1"}, {"TERM", "dumb"}}, Stdout::Pipe, false},
        {{"--color", "always"}, {{"NO_COLOR", "1"}, {"TERM", "dumb"}}, Stdout::Pipe, true},
        {{"--color", "never"}, {{"CLICOLOR_FORCE", "1"}}, Stdout::Terminal, false},
    };
    for (const Conventions& row : rows) {
        const Finished run = run_command({checks_program, row.args, row.env, row.to});
        SCOPED_TRACE(::testing::PrintToString(row.args) + ::testing::PrintToString(row.env) +
                     " to " + std::to_string(int(row.to)));
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(has(run.out, "3 passed")) << run.out;
        EXPECT_EQ(has(run.out, "\x1b[32m"), row.coloured);
    }
}

}  // namespace
}  // namespace unitcheck::testing
