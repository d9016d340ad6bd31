// Runs quarlin-checks and unitcheck-fixture as subprocesses and checks what a user sees.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "wellformed.hpp"

namespace unitcheck::testing {
namespace {

const std::string checks_program = QUARLIN_CHECKS;
const std::string fixture = UNITCHECK_FIXTURE;
const std::vector<std::string> quarlin_names = {
    "tests::applies_dazodavu_fields",
    "tests::run_relocation_is_image_relative",
    "tests::section_alignment_uses_absolute_image_address",
};

bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string without_time(const std::string& text) {
    return std::regex_replace(text, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in T");
}

struct Status {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    std::string_view out_part;  // for 101 with an empty out_part: nothing on stdout at all
    std::string_view err_part;
};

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
        {fixture, {}, {}, 101, "result: FAILED. 6 passed; 7 failed; 0 ignored; 0 filtered out", ""},
        {fixture,
         {"pass::"},
         {},
         0,
         "result: ok. 3 passed; 0 failed; 0 ignored; 10 filtered out",
         ""},
        {fixture, {"fail::byte_values"}, {}, 101, "result: FAILED. 0 passed; 1 failed", ""},
    };
    for (const Status& row : rows) {
        const Finished run = run_command({row.program, row.args, row.env});
        SCOPED_TRACE(row.program + " " + ::testing::PrintToString(row.args) + " " +
                     ::testing::PrintToString(row.env) + "\nstdout: " + run.out.substr(0, 2000) +
                     "\nstderr: " + run.err);
        EXPECT_EQ(run.status, row.status);
        if (row.status == 101 && row.out_part.empty()) {
            EXPECT_EQ(run.out, "");  // no check ran
            EXPECT_TRUE(has(run.err, row.err_part));
        } else {
            EXPECT_TRUE(has(run.out, row.out_part));
            EXPECT_EQ(run.err, "");
        }
    }
}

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
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-q"}, {"--quiet"}, {"--format", "terse"}}) {
        const Finished run = run_command({checks_program, args});
        EXPECT_EQ(without_time(run.out),
                  "running 3 checks\n...\n\nresult: ok. 3 passed; 0 failed; 0 ignored; 0 filtered "
                  "out; finished in T\n");
    }
}

struct Colour {
    std::vector<std::string> args;
    Stdout to;
    bool coloured;
};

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
        EXPECT_TRUE(has(run.out, "3 passed")) << run.out;
        EXPECT_EQ(has(run.out, "\x1b[32m"), row.coloured)
            << ::testing::PrintToString(row.args) << " to " << int(row.to);
    }
}

struct Selection {
    std::vector<std::string> args;
    std::vector<std::string> names;
};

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

TEST(EndToEnd, ListAsJsonGivesEachChecksOwnPlace) {
    const Finished run = run_command({checks_program, {"--list", "--format", "json"}});
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 3u);
    long previous_line = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto object = parse_json_object(lines[i]);
        ASSERT_TRUE(object.has_value()) << lines[i];
        EXPECT_EQ(object->at("name").text, quarlin_names[i]);
        EXPECT_TRUE(object->at("file").text.ends_with("crates/quarlin/src/checks.cpp"));
        const long line = std::stol(object->at("line").text);
        EXPECT_GT(line, previous_line);
        EXPECT_GT(std::stol(object->at("column").text), 0);
        previous_line = line;
    }
}

TEST(EndToEnd, HeldBackOutputIsShownOnlyForFailures) {
    const Finished run = run_command({fixture, {}});
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.err, "");                 // std::cerr and std::clog were held back too
    EXPECT_LT(run.out.size(), 64u * 1024);  // the passing check's megabyte is not shown
    EXPECT_FALSE(has(run.out, "not reached"));
    EXPECT_FALSE(has(run.out, "swallowed"));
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
    EXPECT_TRUE(std::regex_search(
        run.out, std::regex("fixture\\.cpp:[0-9]+:[0-9]+: the values differ\n  obtained: 4\n  "
                            "expected: 5\n")));
    for (const std::string_view name : {"pass::returns", "pass::writes_a_lot", "overlap::second"})
        EXPECT_TRUE(has(run.out, std::string(name) + " ... ok\n")) << name;
    EXPECT_FALSE(has(run.out, "---- pass::"));
}

TEST(EndToEnd, NocaptureLetsOutputThrough) {
    const Finished run = run_command({fixture, {"--nocapture", "pass::writes_a_lot", "fail::exp"}});
    EXPECT_EQ(run.status, 101);
    EXPECT_GT(run.out.size(), 1024u * 1024);
    EXPECT_TRUE(has(run.out, "to cout\n"));
    EXPECT_TRUE(has(run.err, "to cerr\nto clog\n"));
    EXPECT_TRUE(has(run.out, "\n---- fail::expectation_after_output ----\n/"));
}

TEST(EndToEnd, JsonEventsOneObjectALine) {
    const Finished listed = run_command({fixture, {"--list", "--format", "json"}});
    std::vector<std::string> names;
    for (const std::string& line : lines_of(listed.out)) {
        const auto object = parse_json_object(line);
        ASSERT_TRUE(object.has_value()) << line;
        names.push_back(object->at("name").text);
    }
    ASSERT_EQ(names.size(), 13u);

    const Finished run = run_command({fixture, {"--format", "json"}});
    EXPECT_EQ(run.status, 101);
    std::vector<JsonObject> events;
    for (const std::string& line : lines_of(run.out)) {
        auto object = parse_json_object(line);
        ASSERT_TRUE(object.has_value()) << line;
        events.push_back(std::move(*object));
    }
    ASSERT_EQ(events.size(), names.size() + 2);
    EXPECT_EQ(events.front().at("event").text, "started");
    EXPECT_EQ(events.front().at("count").text, "13");
    std::vector<std::string> ran;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        const JsonObject& event = events[i];
        EXPECT_EQ(event.at("event").text, "check");
        EXPECT_GE(std::stod(event.at("time").text), 0.0);
        ran.push_back(event.at("name").text);
        const bool failed = event.at("outcome").text == "failed";
        EXPECT_EQ(failed, ran.back().starts_with("fail::")) << ran.back();
        EXPECT_EQ(event.contains("message"), failed);
        EXPECT_EQ(event.contains("output"), failed);
        if (ran.back() == "fail::expectation_after_output") {
            EXPECT_EQ(event.at("output").text, "to cout\nto cerr\nto clog\n");
        }
    }
    std::ranges::sort(ran);
    std::ranges::sort(names);
    EXPECT_EQ(ran, names);  // every check ran exactly once
    const JsonObject& summary = events.back();
    EXPECT_EQ(summary.at("event").text, "summary");
    EXPECT_EQ(summary.at("outcome").text, "failed");
    EXPECT_EQ(summary.at("passed").text, "6");
    EXPECT_EQ(summary.at("failed").text, "7");
}

TEST(EndToEnd, JunitIsWellFormed) {
    const Finished run = run_command({fixture, {"--format", "junit"}});
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(xml_problem(run.out), std::nullopt) << run.out;
    EXPECT_TRUE(
        has(run.out, R"(<testsuites name="unitcheck-fixture" tests="13" failures="4" errors="3")"));
    std::size_t cases = 0;
    for (std::size_t at = 0; (at = run.out.find("<testcase ", at)) != std::string::npos; ++at)
        ++cases;
    EXPECT_EQ(cases, 13u);
    EXPECT_TRUE(has(run.out, "<system-out>to cout\nto cerr\nto clog\n</system-out>"));
    EXPECT_TRUE(
        has(run.out, "name=\"fail::awkward &lt;&amp;&gt;&quot;&apos; text&#9;\xEF\xBF\xBD\""));
}

TEST(EndToEnd, TwoThreadsOverlapAndOneDoesNot) {
    const Finished two =
        run_command({fixture,
                     {"--nocapture", "--test-threads", "2", "overlap::"},
                     {{"UNITCHECK_FIXTURE_WAIT_MS", "60000"}, {"UNITCHECK_THREADS", "1"}}});
    EXPECT_EQ(two.status, 0);
    EXPECT_TRUE(two.out.starts_with("running 2 checks\n")) << two.out;
    EXPECT_TRUE(has(two.out, "first: saw second running\n")) << two.out;
    EXPECT_TRUE(has(two.out, "second: started while first ran\n")) << two.out;

    const Finished one =
        run_command({fixture, {"--nocapture", "overlap::"}, {{"UNITCHECK_THREADS", "1"}}});
    EXPECT_EQ(one.status, 0);
    EXPECT_TRUE(has(one.out, "second: started after first finished\n")) << one.out;
    EXPECT_TRUE(has(one.out, "first: ran alone\n")) << one.out;
}

TEST(EndToEnd, EachCheckRunsOnAThreadNamedAfterIt) {
    const Finished run = run_command({fixture, {"naming::"}});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(has(run.out, "1 passed; 0 failed")) << run.out;
}

}  // namespace
}  // namespace unitcheck::testing
