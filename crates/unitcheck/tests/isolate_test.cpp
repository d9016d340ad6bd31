// --isolate: the outcome a child's ending gives, and end-to-end runs of the isolation fixture.

#include "isolation/isolate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "emulator.hpp"
#include "process.hpp"

namespace unitcheck {
namespace {

struct Ending {
    Ended ended;
    Verdict verdict;
    std::string message;
};

TEST(Isolate, OutcomeOfAnEndedChild) {
    using How = Ended::How;
    const std::vector<Ending> rows = {
        {{How::Exited, 0, "", "p"}, Verdict::Passed, ""},
        {{How::Exited, 0, "", "uplace: the values differ\n  obtained: 1"},
         Verdict::Unmet,
         "place: the values differ\n  obtained: 1"},
        {{How::Exited, 0, "", "tan exception escaped"}, Verdict::Threw, "an exception escaped"},
        {{How::Exited, 0, "", ""}, Verdict::Threw, "exited with status 0"},
        {{How::Exited, 0, "", "x"}, Verdict::Threw, "exited with status 0"},
        {{How::Exited, 3, "", "p"}, Verdict::Threw, "exited with status 3"},
        {{How::Signalled, SIGSEGV, "", ""}, Verdict::Threw, "killed by signal 11 (SIGSEGV)"},
        {{How::Signalled, SIGKILL, "", "p"}, Verdict::Threw, "killed by signal 9 (SIGKILL)"},
        {{How::Signalled, SIGRTMIN + 3, "", ""},
         Verdict::Threw,
         "killed by signal " + std::to_string(SIGRTMIN + 3)},
        {{How::TimedOut, 0, "", "p"}, Verdict::Threw, "timed out after 2 s"},
        {{How::NotStarted, ENOENT, "", ""},
         Verdict::Threw,
         "could not be started: No such file or directory"},
    };
    for (const Ending& row : rows) {
        Ended ended = row.ended;
        ended.output = "held back\n";
        ended.seconds = 0.25;
        const Outcome outcome = outcome_of(std::move(ended), std::chrono::seconds(2));
        SCOPED_TRACE(row.ended.channel + " " + std::to_string(row.ended.code));
        EXPECT_EQ(outcome.verdict, row.verdict);
        EXPECT_EQ(outcome.message, row.message);
        EXPECT_EQ(outcome.output, "held back\n");
        EXPECT_EQ(outcome.seconds, 0.25);
    }
}

TEST(Isolate, EveryVerdictSurvivesTheChannel) {
    for (const Verdict verdict : {Verdict::Passed, Verdict::Unmet, Verdict::Threw}) {
        Outcome sent;
        sent.verdict = verdict;
        sent.message = std::string("line one\nline \0 two", 18);
        Ended ended;
        ended.channel = encode_outcome(sent);
        const Outcome got = outcome_of(std::move(ended), std::nullopt);
        EXPECT_EQ(got.verdict, verdict);
        EXPECT_EQ(got.message, sent.message);
    }
}

}  // namespace

namespace testing {
namespace {

const std::string fixture = UNITCHECK_ISOLATE_FIXTURE;
const std::string plain_fixture = UNITCHECK_FIXTURE;
const std::string fault_fixture = UNITCHECK_FAULT_FIXTURE;

std::string without_time(const std::string& text) {
    return std::regex_replace(text, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in T");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's own handler reports the crash and ends the process its own way.
constexpr std::string_view segfault_ending = "before the crash\n";
#else
constexpr std::string_view segfault_ending = "before the crash\nkilled by signal 11 (SIGSEGV)\n";
#endif

struct Failure {
    std::string name;
    std::string_view message;
};

TEST(IsolateEndToEnd, EachWayAProcessEndsFailsOnlyItsCheck) {
    if (const auto running = emulator())
        GTEST_SKIP() << "under the emulator " << *running
                     << ", which writes a line of its own into a crashed check's output";
    const Finished run =
        run_command({fixture, {"--isolate", "--skip", "hang::", "--skip", "overlap::"}});
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.err, "");  // raw writes to descriptor 2 were held back too
    EXPECT_TRUE(has(run.out, "result: FAILED. 4 passed; 6 failed; 0 ignored; 3 filtered out"))
        << run.out;
    const std::vector<Failure> failures = {
        {"fail::writes_every_way",
         "cout 1\nprintf 2\nfd1 3\nfd2 4\ncerr 5\nstderr 6\n/"},  // the failure message follows
        {"crash::segfault", segfault_ending},
        {"crash::abort", "killed by signal 6 (SIGABRT)\n"},
        {"exit::zero", "exited with status 0\n"},
        {"exit::three", "exited with status 3\n"},
        {"exit::forges_a_pass", "pexit::forges_a_pass ... ok\np\nexited with status 0\n"},
    };
    for (const Failure& failure : failures) {
        EXPECT_TRUE(has(run.out, failure.name + " ... FAILED\n")) << failure.name;
        EXPECT_TRUE(has(run.out, "---- " + failure.name + " ----\n" + std::string(failure.message)))
            << failure.name << '\n'
            << run.out;
    }
    for (const std::string_view name : {"pass::returns", "pass::writes_every_way", "state::reads"})
        EXPECT_TRUE(has(run.out, std::string(name) + " ... ok\n")) << name;
    EXPECT_FALSE(has(run.out, "---- pass::"));
}

TEST(IsolateEndToEnd, AHangingCheckIsKilledAtItsTimeout) {
    const Finished run =
        run_command({fixture, {"--isolate", "--timeout", "1", "hang::", "pass::returns"}});
    EXPECT_EQ(run.status, 101);
    EXPECT_TRUE(has(run.out, "hang::forever ... FAILED\n")) << run.out;
    EXPECT_TRUE(has(run.out, "---- hang::forever ----\ntimed out after 1 s\n")) << run.out;
    EXPECT_TRUE(has(run.out, "pass::returns ... ok\n")) << run.out;

    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--isolate", "--timeout", "0"},
                                               {"--isolate", "--timeout", "-1"},
                                               {"--isolate", "--timeout"}}) {
        const Finished bad = run_command({fixture, args});
        EXPECT_EQ(bad.status, 101) << ::testing::PrintToString(args);
        EXPECT_EQ(bad.out, "");
        EXPECT_TRUE(has(bad.err, "--timeout")) << bad.err;
    }
}

TEST(IsolateEndToEnd, TheReportIsTheSameAsInThreadMode) {
    for (const std::vector<std::string>& format :
         std::vector<std::vector<std::string>>{{}, {"-q"}}) {
        std::vector<std::string> args = format;
        args.insert(args.end(), {"--test-threads", "1"});
        const Finished threads = run_command({plain_fixture, args});
        args.push_back("--isolate");
        const Finished isolated = run_command({plain_fixture, args});
        EXPECT_EQ(isolated.status, threads.status);
        EXPECT_EQ(without_time(isolated.out), without_time(threads.out));
        EXPECT_EQ(isolated.err, threads.err);
    }
}

TEST(IsolateEndToEnd, EachCheckHasAProcessOfItsOwn) {
    const Finished shared = run_command({fixture, {"--test-threads", "1", "state::"}});
    EXPECT_TRUE(has(shared.out, "state::reads ... FAILED")) << shared.out;
    const Finished isolated =
        run_command({fixture, {"--test-threads", "1", "--isolate", "state::"}});
    EXPECT_EQ(isolated.status, 0) << isolated.out;
    EXPECT_TRUE(has(isolated.out, "2 passed; 0 failed")) << isolated.out;
}

// A fresh directory for the overlap checks to meet in.
struct MeetingPlace {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("unitcheck-isolate-" + std::to_string(getpid()));
    MeetingPlace() {
        std::filesystem::remove_all(path);
        std::filesystem::create_directory(path);
    }
    ~MeetingPlace() { std::filesystem::remove_all(path); }
};

TEST(IsolateEndToEnd, UpToTheThreadCountRunAtOnce) {
    {
        const MeetingPlace place;
        const Finished two =
            run_command({fixture,
                         {"--isolate", "--nocapture", "--test-threads", "2", "overlap::"},
                         {{"UNITCHECK_FIXTURE_DIR", place.path.string()},
                          {"UNITCHECK_FIXTURE_WAIT_MS", "60000"}}});
        EXPECT_EQ(two.status, 0);
        EXPECT_TRUE(has(two.out, "first: saw second running\n")) << two.out;
        EXPECT_TRUE(has(two.out, "second: started while first ran\n")) << two.out;
    }
    const MeetingPlace place;
    const Finished one = run_command(
        {fixture,
         {"--isolate", "--nocapture", "--test-threads", "1", "overlap::"},
         {{"UNITCHECK_FIXTURE_DIR", place.path.string()}, {"UNITCHECK_FIXTURE_WAIT_MS", "100"}}});
    EXPECT_EQ(one.status, 0);
    EXPECT_TRUE(has(one.out, "first: ran alone\n")) << one.out;
    EXPECT_TRUE(has(one.out, "second: started after first finished\n")) << one.out;
}

// A check that runs for 60 s is named on standard error, in a process of its own or not. The
// fixture has the warning come 59.5 s sooner.
TEST(IsolateEndToEnd, ALongCheckIsNamedInEitherMode) {
    const std::string warning = "check hang::forever has been running for over 60 seconds\n";
    for (const bool isolate : {true, false}) {
        std::vector<std::string> args = {"--timeout", "3", "hang::forever"};
        if (isolate) args.push_back("--isolate");
        const Finished run =
            run_command({fixture, args, {{"UNITCHECK_FIXTURE_WARN_SOONER_MS", "59500"}}});
        SCOPED_TRACE(::testing::PrintToString(args) + "\n" + run.err);
        EXPECT_EQ(run.status, 101);
        EXPECT_TRUE(has(run.err, warning));
        EXPECT_EQ(run.err.find(warning), run.err.rfind(warning));  // once
    }
}

struct Limited {
    std::string what;
    std::vector<std::string> command;  // prlimit's; the fixture's command line follows
};

// At the limit of descriptors or processes a check's process waits for another to end: none is
// lost and the run is whole.
TEST(IsolateEndToEnd, TheDescriptorAndProcessLimitsCostNoResult) {
    if (const auto running = emulator())
        GTEST_SKIP() << "under the emulator " << *running
                     << ", whose own threads and descriptors count toward these limits";
    std::vector<Limited> rows = {{"descriptors", {"--nofile=32", "--"}}};
    // Root is not held to the process limit; nobody is.
    if (geteuid() == 0)
        rows.push_back({"processes",
                        {"--nproc=12", "--", "/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                         "--clear-groups"}});
    for (const Limited& row : rows) {
        std::vector<std::string> args = row.command;
        args.insert(args.end(), {fault_fixture, "--isolate", "--test-threads", "100", "many::00",
                                 "many::01", "many::02"});
        const Finished run = run_command({"/usr/bin/prlimit", args});
        SCOPED_TRACE(row.what + "\n" + run.err);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(has(run.out, "\nresult: ok. 300 passed; 0 failed;")) << run.out.size();
    }
    // With no room for a single child (nor a thread) each check fails, and the run is whole.
    // LeakSanitizer needs a thread of its own at exit, which it cannot have there.
    if (geteuid() != 0) return;
#if defined(__SANITIZE_ADDRESS__)
    const std::vector<std::pair<std::string, std::string>> no_leak_check = {
        {"ASAN_OPTIONS", "detect_leaks=0"}};
#else
    const std::vector<std::pair<std::string, std::string>> no_leak_check;
#endif
    for (const bool isolate : {true, false}) {
        std::vector<std::string> args = {
            "--nproc=1",      "--",          "/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
            "--clear-groups", fault_fixture, "many::000"};
        if (isolate) args.push_back("--isolate");
        const Finished run = run_command({"/usr/bin/prlimit", args, no_leak_check});
        SCOPED_TRACE(::testing::PrintToString(args) + "\n" + run.err);
        EXPECT_EQ(run.status, 101);
        EXPECT_TRUE(has(run.out, "\nresult: FAILED. 0 passed; 10 failed;")) << run.out;
        EXPECT_TRUE(has(run.out, "could not be started: Resource temporarily unavailable"))
            << run.out;
    }
}

TEST(IsolateEndToEnd, TheChildRunsOneCheckAndSendsOnlyItsOutcome) {
    // Standard output is a pipe here, so it can stand in for the channel: the child writes the
    // outcome of check 0 and nothing else (no report, no other check).
    const Finished child = run_command({fixture, {"--unitcheck-isolated-child", "1", "0"}});
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, "p");

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--unitcheck-isolated-child", "9", "0"},    // no such descriptor
             {"--unitcheck-isolated-child", "1", "99"},   // no such check
             {"--unitcheck-isolated-child", "one", "0"},  // not a number
             {"--unitcheck-isolated-child", "1", "0", "--isolate"}}) {
        const Finished bad = run_command({fixture, args});
        EXPECT_EQ(bad.status, 101) << ::testing::PrintToString(args);
        EXPECT_EQ(bad.out, "");
        EXPECT_NE(bad.err, "");
    }
}

}  // namespace
}  // namespace testing
}  // namespace unitcheck
