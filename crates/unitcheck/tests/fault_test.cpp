// Runs unitcheck-fault-fixture as a subprocess: checks that crash, exit, hang or print at any
// moment must not cost the results of the others, nor the report its shape.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "emulator.hpp"
#include "process.hpp"
#include "reports/escape.hpp"
#include "wellformed.hpp"

namespace unitcheck::testing {
namespace {

const std::string fixture = UNITCHECK_FAULT_FIXTURE;
constexpr std::size_t many = 2000;

// The checks print whole lines with C stdio while the report is written; stdio writes its
// buffer in blocks, so a report line may follow part of such a line, but nothing may fall
// inside a report line.
TEST(Faults, ReportLinesStayWholeWhileChecksPrint) {
    const Finished json =
        run_command({fixture, {"many::", "--format", "json", "--test-threads", "4"}});
    EXPECT_EQ(json.status, 0) << json.err;
    std::size_t checks = 0;
    std::size_t summaries = 0;
    for (const std::string& line : lines_of(json.out)) {
        const std::size_t at = line.find(R"({"event":)");
        if (at == std::string::npos) continue;
        const auto event = parse_json_object(std::string_view(line).substr(at));
        ASSERT_TRUE(event.has_value()) << line;
        checks += event->at("event").text == "check" ? 1 : 0;
        summaries += event->at("event").text == "summary" ? 1 : 0;
    }
    EXPECT_EQ(checks, many);
    EXPECT_EQ(summaries, 1u);

    const Finished pretty = run_command({fixture, {"many::", "--test-threads", "4"}});
    EXPECT_EQ(pretty.status, 0) << pretty.err;
    const std::regex whole("(^|\n)[^\n]*many::[0-9]{4} \\.\\.\\. ok(?=\n)");
    const auto found = std::sregex_iterator(pretty.out.begin(), pretty.out.end(), whole);
    EXPECT_EQ(std::size_t(std::distance(found, std::sregex_iterator())), many);
    EXPECT_TRUE(has(pretty.out, "\nresult: ok. 2000 passed; 0 failed;")) << pretty.out;
}

TEST(Faults, ACheckThatEndsItsThreadFailsAndTheOthersGoOn) {
    const Finished run =
        run_command({fixture, {"--test-threads", "1", "exit::pthread_exit", "pass::"}});
    EXPECT_EQ(run.status, 101) << run.err;
    EXPECT_TRUE(has(run.out, "pass::returns ... ok\nexit::pthread_exit ... FAILED\n")) << run.out;
    EXPECT_TRUE(has(run.out, "---- exit::pthread_exit ----\nthe check's thread exited\n"))
        << run.out;
    EXPECT_TRUE(has(run.out, "result: FAILED. 1 passed; 1 failed;")) << run.out;
}

// Two checks call run at once: both inner runs are refused, and the outer run's capture
// still holds what a later check writes.
TEST(Faults, ARunInsideACheckIsRefused) {
    const Finished run = run_command({fixture, {"--test-threads", "2", "nested::"}});
    EXPECT_EQ(run.status, 101) << run.err;
    const std::string refused =
        "unitcheck: run was called while another run was in progress; a check cannot run checks "
        "of its own\ninner run ended with 101\n";
    for (const std::string_view name : {"first", "second"})
        EXPECT_TRUE(has(run.out, "---- nested::" + std::string(name) + " ----\n" + refused))
            << name;
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += "line " + std::to_string(i) + '\n';
    EXPECT_TRUE(has(run.out, "---- nested::later ----\n" + lines));
    EXPECT_TRUE(has(run.out, "result: FAILED. 0 passed; 3 failed;")) << run.out;
    EXPECT_EQ(run.err, "");
}

struct Ending {
    std::string check;
    std::vector<std::string> args;
    std::string message;  // for the check, on standard error and in the report
};

const std::vector<Ending> endings = {
    {"crash::segv", {}, "crashed: signal 11 (SIGSEGV)"},
    {"crash::bus", {}, "crashed: signal 7 (SIGBUS)"},
    {"crash::fpe", {}, "crashed: signal 8 (SIGFPE)"},
    {"crash::ill", {}, "crashed: signal 4 (SIGILL)"},
    {"crash::abort", {}, "crashed: signal 6 (SIGABRT)"},
    {"crash::stack_overflow", {}, "crashed: signal 11 (SIGSEGV)"},
    {"exit::exit", {}, "called exit"},
    {"exit::quick_exit", {}, "called quick_exit"},
    {"thread::throws",
     {},
     "did not finish: the run ended on a thread that a check started: an exception escaped: "
     "thrown on a thread of the check's own"},
    {"thread::expects",
     {},
     "did not finish: the run ended on a thread that a check started: an expectation failed "
     "outside a check's own thread: "},
    {"hang::forever", {"--timeout", "1"}, "timed out after 1 s"},
    {"thread::stack_overflow", {}, "did not finish: the process got signal 11 (SIGSEGV)"},
};

// A check that ends the process: the report so far, with it failed, and 101.
TEST(Faults, ACheckThatEndsTheRunIsNamedAndTheReportSoFarWritten) {
    for (const Ending& row : endings) {
        std::vector<std::string> args = {"--test-threads", "1", "print::", "pass::", row.check};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const Finished run = run_command({fixture, args});
        SCOPED_TRACE(row.check + "\nstdout: " + run.out + "\nstderr: " + run.err);
        EXPECT_EQ(run.status, 101);
        EXPECT_TRUE(run.err.starts_with("check " + row.check + " " + row.message));
        EXPECT_TRUE(
            run.out.starts_with("running 3 checks\nprint::fails_after_output ... FAILED\n"
                                "pass::returns ... ok\n" +
                                row.check + " ... FAILED\n\nfailures:\n"));
        const std::vector<std::string> parts = {
            "\n---- print::fails_after_output ----\nheld back before the end\n",
            "\n---- " + row.check + " ----\n" + row.message,
            "\nfailed checks:\n    print::fails_after_output\n    " + row.check + "\n",
            "\nresult: FAILED. 1 passed; 2 failed; 0 ignored;"};
        for (const std::string& part : parts) EXPECT_TRUE(has(run.out, part)) << part;
    }
}

// The same in the machine-readable formats: a check event and a summary, or a whole document.
TEST(Faults, TheReportSoFarKeepsItsFormat) {
    for (const Ending& row : {endings[0], endings[6], endings[9]}) {
        const std::vector<std::string> args = {"--test-threads", "1",
                                               "print::", "pass::", row.check};
        std::vector<std::string> json_args = args;
        json_args.insert(json_args.end(), {"--format", "json"});
        const Finished json = run_command({fixture, json_args});
        SCOPED_TRACE(row.check + "\nstdout: " + json.out + "\nstderr: " + json.err);
        EXPECT_EQ(json.status, 101);
        std::vector<JsonObject> events;
        for (const std::string& line : lines_of(json.out)) {
            auto event = parse_json_object(line);
            ASSERT_TRUE(event.has_value()) << line;
            events.push_back(std::move(*event));
        }
        ASSERT_EQ(events.size(), 5u);
        EXPECT_EQ(events[3].at("name").text, row.check);
        EXPECT_EQ(events[3].at("outcome").text, "failed");
        EXPECT_TRUE(events[3].at("message").text.starts_with(row.message));
        EXPECT_EQ(events[4].at("event").text, "summary");
        EXPECT_EQ(events[4].at("passed").text, "1");
        EXPECT_EQ(events[4].at("failed").text, "2");

        std::vector<std::string> junit_args = args;
        junit_args.insert(junit_args.end(), {"--format", "junit"});
        const Finished junit = run_command({fixture, junit_args});
        EXPECT_EQ(junit.status, 101);
        EXPECT_EQ(xml_problem(junit.out), std::nullopt) << junit.out;
        EXPECT_TRUE(has(junit.out, R"(tests="3" failures="1" errors="1")")) << junit.out;
        EXPECT_TRUE(has(junit.out, "name=\"" + row.check + "\"")) << junit.out;
    }
}

struct Counted {
    std::string format;
    std::vector<std::string> parts;
};

// The report so far counts a check that failed by throwing among the failures (an error in
// JUnit), apart from one whose expectation was not met, in every format.
TEST(Faults, TheReportSoFarCountsChecksThatThrew) {
    const std::string failed_checks =
        "\nfailed checks:\n    print::fails_after_output\n    throw::std_exception\n    "
        "crash::segv\n\nresult: FAILED. 1 passed; 3 failed; 0 ignored;";
    const std::string threw =
        "\n---- throw::std_exception ----\nan exception escaped the check: thrown by the check\n";
    const std::vector<Counted> rows = {
        {"pretty", {"throw::std_exception ... FAILED\n", threw, failed_checks}},
        {"terse", {"running 4 checks\nF.FF\n", threw, failed_checks}},
        {"json",
         {R"("name":"throw::std_exception","outcome":"failed","time":)",
          R"({"event":"summary","outcome":"failed","passed":1,"failed":3,"ignored":0,)"}},
        {"junit",
         {R"(<testsuites name="unitcheck-fault-fixture" tests="4" failures="1" errors="2" )",
          R"(<testsuite name="unitcheck-fault-fixture" tests="4" failures="1" errors="2" )",
          R"(<error type="exception" message="an exception escaped the check: thrown by)"}},
    };
    for (const Counted& row : rows) {
        const Finished run = run_command({fixture,
                                          {"--test-threads", "1", "--format", row.format,
                                           "print::", "throw::", "pass::", "crash::segv"}});
        SCOPED_TRACE(row.format + "\nstdout: " + run.out + "\nstderr: " + run.err);
        EXPECT_EQ(run.status, 101);
        EXPECT_TRUE(run.err.starts_with("check crash::segv crashed: signal 11 (SIGSEGV)\n"));
        for (const std::string& part : row.parts) EXPECT_TRUE(has(run.out, part)) << part;
        if (row.format == "junit") {
            EXPECT_EQ(xml_problem(run.out), std::nullopt);
        }
        for (const std::string& line : lines_of(row.format == "json" ? run.out : ""))
            EXPECT_TRUE(parse_json_object(line)) << line;
    }
}

TEST(Faults, TheReportSoFarCountsIgnoredChecks) {
    const Finished pretty = run_command({fixture, {"ignored::", "crash::segv"}});
    EXPECT_EQ(pretty.status, 101);
    EXPECT_TRUE(has(pretty.out, "ignored::returns ... ignored\n")) << pretty.out;
    EXPECT_TRUE(has(pretty.out, "\nresult: FAILED. 0 passed; 1 failed; 1 ignored;")) << pretty.out;
    const Finished junit =
        run_command({fixture, {"--format", "junit", "ignored::", "crash::segv"}});
    EXPECT_EQ(xml_problem(junit.out), std::nullopt) << junit.out;
    EXPECT_TRUE(has(junit.out, R"(tests="2" failures="0" errors="1" skipped="1")")) << junit.out;
    EXPECT_TRUE(has(junit.out, "<skipped/>")) << junit.out;
}

// With --logfile the last report goes to the file, which takes PATH's place all the same.
TEST(Faults, TheReportSoFarGoesToTheLogfile) {
    // One file a process: builds of other presets may run this test at the same moment.
    const std::string path =
        ::testing::TempDir() + "unitcheck-fault-logfile-" + std::to_string(getpid()) + ".json";
    std::remove(path.c_str());
    const Finished run = run_command(
        {fixture,
         {"--test-threads", "1", "--format", "json", "--logfile", path, "pass::", "crash::abort"}});
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("check crash::abort crashed: signal 6 (SIGABRT)\n")) << run.err;
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    const std::vector<std::string> lines = lines_of(text.str());
    ASSERT_EQ(lines.size(), 4u) << text.str();
    for (const std::string& line : lines) EXPECT_TRUE(parse_json_object(line)) << line;
    EXPECT_TRUE(has(lines[2], R"("name":"crash::abort","outcome":"failed")")) << lines[2];
    EXPECT_TRUE(has(lines[3], R"("passed":1,"failed":1)")) << lines[3];
    std::remove(path.c_str());
}

struct Abrupt {
    std::string how;
    std::vector<std::string> args;
};

// However the run ends at once, the report so far takes the logfile's place with the mode a
// finished run gives it (that of the file it replaces, else 0666 less the umask), or goes into
// a pipe in place.
TEST(Faults, TheReportSoFarGetsTheLogfilesModeOrItsPipe) {
    const mode_t mask = umask(0);
    umask(mask);
    const std::vector<Abrupt> endings = {
        {"crash", {"crash::abort"}},
        {"exit", {"exit::exit"}},
        {"timeout", {"--timeout", "1", "hang::forever"}},
    };
    const std::string path =
        ::testing::TempDir() + "unitcheck-fault-mode-" + std::to_string(getpid()) + ".json";
    for (const Abrupt& ending : endings) {
        const auto run_into = [&](const std::string& target) {
            std::vector<std::string> args = {"--test-threads", "1",    "--format",     "json",
                                             "--logfile",      target, "pass::returns"};
            args.insert(args.end(), ending.args.begin(), ending.args.end());
            return run_command({fixture, args});
        };
        for (const unsigned old_mode : {0u, 0640u, 0604u}) {
            std::remove(path.c_str());
            if (old_mode != 0) {
                std::ofstream(path) << "old report\n";
                ASSERT_EQ(chmod(path.c_str(), old_mode), 0);
            }
            const Finished run = run_into(path);
            SCOPED_TRACE(ending.how + " over mode " + std::to_string(old_mode) + "\n" + run.err);
            EXPECT_EQ(run.status, 101);
            EXPECT_EQ(run.out, "");
            struct stat file {};
            ASSERT_EQ(stat(path.c_str(), &file), 0);
            EXPECT_EQ(file.st_mode & 07777, old_mode != 0 ? old_mode : 0666 & ~mask);
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_TRUE(has(text.str(), R"("passed":1,"failed":1)")) << text.str();
        }
        Stream pipe = Stream::pipe();
        const Finished run = run_into(pipe.path());
        SCOPED_TRACE(ending.how + " into a pipe\n" + run.err);
        EXPECT_EQ(run.status, 101);
        const std::vector<std::string> lines = lines_of(pipe.text());
        ASSERT_EQ(lines.size(), 4u);
        for (const std::string& line : lines) EXPECT_TRUE(parse_json_object(line)) << line;
        EXPECT_TRUE(has(lines[3], R"("passed":1,"failed":1)")) << lines[3];
    }
    std::remove(path.c_str());
}

std::string file_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The children's statuses are the fixture's to check, not a sanitizer's: a child forked from
// threads that calls exit would have AddressSanitizer report the memory of the threads it lacks,
// and one that crashes where no harness handler is (--isolate) would have either report it.
#if defined(__SANITIZE_ADDRESS__)
const std::vector<std::pair<std::string, std::string>> child_environment = {
    {"ASAN_OPTIONS", "detect_leaks=0:handle_segv=0"}};
#elif defined(__SANITIZE_THREAD__)
const std::vector<std::pair<std::string, std::string>> child_environment = {
    {"TSAN_OPTIONS", "handle_segv=0"}};
#else
const std::vector<std::pair<std::string, std::string>> child_environment = {};
#endif

// A check's forked child that leaves the check every way (returns, fails, exits, crashes, ends
// its thread) ends quietly: one report, the parent's, in every mode, format and destination.
TEST(Faults, AForkedChildLeavesTheReportToItsParent) {
    const std::string path =
        ::testing::TempDir() + "unitcheck-fork-logfile-" + std::to_string(getpid()) + ".xml";
    for (const bool isolate : {false, true}) {
        for (const std::string format : {"junit", "json"}) {
            for (const bool logfile : {false, true}) {
                std::vector<std::string> args = {"--format", format, "fork::", "pass::"};
                if (isolate) args.push_back("--isolate");
                if (logfile) args.insert(args.end(), {"--logfile", path});
                std::remove(path.c_str());
                const Finished run = run_command({fixture, args, child_environment});
                const std::string report = logfile ? file_text(path) : run.out;
                SCOPED_TRACE(::testing::PrintToString(args) + "\nreport: " + report +
                             "\nstderr: " + run.err);
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(logfile ? run.out : "", "");
                if (format == "junit") {
                    EXPECT_EQ(xml_problem(report), std::nullopt);
                    EXPECT_TRUE(has(report, R"(tests="6" failures="0" errors="0")"));
                    continue;
                }
                const std::vector<std::string> lines = lines_of(report);
                EXPECT_EQ(lines.size(), 8u);
                for (const std::string& line : lines) EXPECT_TRUE(parse_json_object(line));
                EXPECT_TRUE(!lines.empty() && has(lines.back(), R"("passed":6,"failed":0)"));
            }
        }
    }
    std::remove(path.c_str());
}

// A check's time runs until its thread has ended, thread_local objects and all; the checks that
// finish while it hangs are reported with it. Under `timeout`, so that a run that hangs fails.
TEST(Faults, AHangingCheckTimesOutAndHoldsBackNoOther) {
    for (const std::string check : {"hang::forever", "hang::at_thread_exit"}) {
        const Finished run =
            run_command({"/usr/bin/timeout",
                         {"-s", "KILL", "30", fixture, "--test-threads", "2", "--timeout", "2",
                          "--exact", check, "many::0000", "many::0001", "many::0002"}});
        SCOPED_TRACE(check + "\nstdout: " + run.out + "\nstderr: " + run.err);
        EXPECT_EQ(run.status, 101);
        EXPECT_TRUE(run.err.starts_with("check " + check + " timed out after 2 s\n"));
        for (const std::string many : {"0000", "0001", "0002"})
            EXPECT_TRUE(has(run.out, "many::" + many + " ... ok\n")) << many;
        EXPECT_TRUE(has(run.out, "\n---- " + check + " ----\ntimed out after 2 s\n"));
        EXPECT_TRUE(has(run.out, "\nresult: FAILED. 3 passed; 1 failed;"));
    }
}

// What the listing gives for each check (its name, or for one that is not UTF-8 its bytes)
// selects exactly that check, as CTest discovery runs it; a name that selects none fails.
TEST(Faults, EachListedCheckRunsByWhatTheListingGives) {
    const Finished listed =
        run_command({fixture, {"--list", "--format", "json", "names::", "pass::"}});
    const std::vector<std::string> lines = lines_of(listed.out);
    EXPECT_EQ(lines.size(), 4u) << listed.out;
    for (const std::string& line : lines) {
        const auto check = parse_json_object(line);
        ASSERT_TRUE(check.has_value()) << line;
        const std::string& name = check->at("name").text;
        std::vector<std::string> args = {"--format", "json", "--fail-if-none", "--exact"};
        if (const auto hex = check->find("name_hex"); hex != check->end())
            args.insert(args.end(), {"--hex-filters", "--", hex->second.text});
        else
            args.insert(args.end(), {"--", name});
        const Finished run = run_command({fixture, args});
        SCOPED_TRACE(line + "\n" + run.out + run.err);
        const bool passes = name.starts_with("pass::");
        EXPECT_EQ(run.status, passes ? 0 : 101);
        EXPECT_TRUE(has(run.out, R"({"event":"check","name":)" + json_string(name)));
        EXPECT_TRUE(
            has(run.out, passes ? R"("passed":1,"failed":0,)" : R"("passed":0,"failed":1,)"));
    }
    const Finished none = run_command({fixture, {"--fail-if-none", "--exact", "--", "names::"}});
    EXPECT_EQ(none.status, 101);
    EXPECT_EQ(none.err, "unitcheck-fault-fixture: no check is selected (--fail-if-none)\n");
}

// With several threads the other running check is named too, and one that has finished is not.
TEST(Faults, EveryRunningCheckIsNamed) {
    const Finished run = run_command(
        {fixture, {"--test-threads", "3", "late::passes", "hang::forever", "late::segv"}});
    EXPECT_EQ(run.status, 101);
    EXPECT_TRUE(has(run.err, "check late::segv crashed: signal 11 (SIGSEGV)\n")) << run.err;
    EXPECT_TRUE(
        has(run.err, "check hang::forever did not finish: the process got signal 11 (SIGSEGV)\n"))
        << run.err;
    EXPECT_TRUE(has(run.out, "late::passes ... ok\n")) << run.out;
    EXPECT_TRUE(has(run.out, "result: FAILED. 1 passed; 2 failed; 0 ignored;")) << run.out;
}

struct Crowd {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
};

// More threads than the system can start: checks wait for a thread, none is lost.
TEST(Faults, ThreadCountsPastTheSystemsLimitLoseNoResult) {
    std::vector<Crowd> rows = {
        {{"many::", "--test-threads", "100000"}, {}},
        {{"many::"}, {{"UNITCHECK_THREADS", "18446744073709551615"}}},
    };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizers reserve terabytes of address space and cannot start under this limit.
    rows.push_back({{"-c", "ulimit -v 300000 && exec \"$0\" --test-threads 64 many::", fixture},
                    {{"UNITCHECK_FIXTURE_MANY_MS", "5"}}});
#endif
    for (const Crowd& row : rows) {
        const bool shell = row.args.front() == "-c";
        if (const auto running = emulator(); shell && running)
            GTEST_SKIP() << "under the emulator " << *running
                         << ", which reserves more address space than ulimit -v leaves";
        const Finished run = run_command({shell ? "/bin/sh" : fixture, row.args, row.env});
        SCOPED_TRACE(::testing::PrintToString(row.args) + "\n" + run.err);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(has(run.out, "\nresult: ok. 2000 passed; 0 failed;"));
    }
}

struct SignalRow {
    std::vector<std::string> args;
    bool started_blocking;  // SIGUSR1 and SIGTERM, as the program starts
    int status;
};

// Checks, and the programs they start, see SIGPIPE and the signal mask as a program starts with
// them: the runner's protection of its own writes reaches neither, nor, under --isolate, the
// mask the runner has. In thread mode a check's thread has the mask of the thread that called
// run, as any thread has its creator's.
TEST(Faults, ChecksSeeSignalsAsAProgramStartsWithThem) {
    const std::vector<SignalRow> rows = {
        {{}, false, 0},
        {{"--isolate"}, false, 0},
        {{"--isolate"}, true, 0},
        {{}, true, 101},
    };
    for (const SignalRow& row : rows) {
        std::vector<std::string> args = row.args;
        args.push_back("signals::");
        const Finished run = run_command({fixture, args, {}, Stdout::Pipe, row.started_blocking});
        SCOPED_TRACE(::testing::PrintToString(args) + (row.started_blocking ? " blocking" : ""));
        EXPECT_EQ(run.status, row.status) << run.out << run.err;
        EXPECT_TRUE(has(run.out, row.status == 0 ? "1 passed; 0 failed" : "0 passed; 1 failed"))
            << run.out;
        if (row.status != 0) {  // SIGUSR1 and SIGTERM
            EXPECT_TRUE(has(run.out, "obtained: \"0000000000004200\"")) << run.out;
        }
    }
}

// The runner's own writes keep their protection: a report to a pipe with no reader fails the
// run with 101 (not death by SIGPIPE) however the run ends, also when a check's thread writes it.
TEST(Faults, AReportIntoABrokenPipeFailsTheRun) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"pass::returns"},
                                               {"--isolate", "pass::returns"},
                                               {"crash::segv"},
                                               {"exit::exit"},
                                               {"--format", "json", "thread::throws"}}) {
        const Finished run = run_command({fixture, args, {}, Stdout::BrokenPipe});
        SCOPED_TRACE(::testing::PrintToString(args) + "\n" + run.err);
        EXPECT_EQ(run.status, 101);
    }
}

}  // namespace
}  // namespace unitcheck::testing
