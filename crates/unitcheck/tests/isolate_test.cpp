// --isolate: the outcome a child's ending gives, and end-to-end runs of the isolation fixture.

#include "isolation/isolate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulator.hpp"
#include "process.hpp"

namespace unitcheck {
namespace {

// These tests check how a child process's ending becomes a check's outcome, first by calling
// outcome_of directly and then by running whole fixture programs as subprocesses. The direct tests
// feed in a hand-made Ended, or one whose channel came from encode_outcome, and compare verdict
// and message. The end-to-end tests pass a command line, and sometimes environment variables, to
// run_command and then look at exit status, standard output and standard error. Exit status 101 is
// expected both for a run with failed checks and for refused arguments, so the tests also look at
// the text to tell them apart.
struct Ending {
    Ended ended;
    Verdict verdict;
    std::string message;
};

TEST(Isolate, OutcomeOfAnEndedChild) {
    using How = Ended::How;
    // The channel's first byte carries the verdict and the rest is the message: "tan exception
    // escaped" is 't' followed by "an exception escaped". A verdict counts only from a process
    // that exited with status 0, so a "p" followed by status 3, SIGKILL or a timeout still gives
    // Threw. An empty channel or an unknown letter such as "x" counts as no verdict, and the exit
    // status becomes the message. The code is an exit status, a signal number or an errno value,
    // depending on How.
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
        // outcome_of is handed an rvalue, so it gets a copy; the row is const and its channel and
        // code are still needed for the trace.
        Ended ended = row.ended;
        ended.output = "held back\n";
        ended.seconds = 0.25;
        // The two-second limit appears only in the message of the TimedOut row; the other endings
        // must give the same text as if there were no limit.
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
        // The explicit length keeps the zero byte inside the message. Built from the literal
        // alone, the string would stop after "line " and the test would no longer show that the
        // channel carries newlines and zero bytes unchanged.
        sent.message = std::string("line one\nline \0 two", 18);
        // Everything but the channel stays at its default, so the three different verdicts can
        // only come from the encoded bytes.
        Ended ended;
        ended.channel = encode_outcome(sent);
        const Outcome got = outcome_of(std::move(ended), std::nullopt);
        EXPECT_EQ(got.verdict, verdict);
        EXPECT_EQ(got.message, sent.message);
    }
}

void body_a() {}
void body_b() {}

TEST(Isolate, AChildFindsItsCheckByNameAndPosition) {
    const std::array<Check, 4> list = {check("one", &body_a), check("two", &body_a),
                                       check("two", &body_b), check("three", &body_a)};
    struct Row {
        std::size_t index;
        std::string_view name;
        const Check* found;
    };
    const std::vector<Row> rows = {
        {0, "one", &list[0]},    // where it was
        {2, "two", &list[2]},    // equal names told apart by position
        {1, "two", &list[1]},    //
        {5, "three", &list[3]},  // moved, and the only one of its name
        {0, "three", &list[3]},  //
        {0, "two", nullptr},     // moved, but two of its name: which one is not known
        {9, "four", nullptr},    // gone
        {1, "", nullptr},        //
        {1, "tw", nullptr},      // a name is matched whole
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(row.index));
        EXPECT_EQ(find_check(list, row.index, row.name), row.found);
    }
    EXPECT_EQ(find_check({}, 0, "one"), nullptr);
}

}  // namespace

namespace testing {
namespace {

// The build supplies the three program paths as macros.
const std::string fixture = UNITCHECK_ISOLATE_FIXTURE;
const std::string plain_fixture = UNITCHECK_FIXTURE;
const std::string fault_fixture = UNITCHECK_FAULT_FIXTURE;

// Replaces the run time, the one part of the report that differs between two equal runs: "finished
// in 0.03s" becomes "finished in T". The pattern wants exactly two decimals, so a change to the
// time format would make the comparisons fail.
std::string without_time(const std::string& text) {
    return std::regex_replace(text, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in T");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's own handler reports the crash and ends the process its own way.
constexpr std::string_view segfault_ending = "before the crash\n";
#else
// A process killed by a signal does not flush its stdio buffers, so finding the printf text here
// also shows that it had left the child before the crash.
constexpr std::string_view segfault_ending = "before the crash\nkilled by signal 11 (SIGSEGV)\n";
#endif

// The message is only the start of what is expected below the check's heading; more text may
// follow it.
struct Failure {
    std::string name;
    std::string_view message;
};

TEST(IsolateEndToEnd, EachWayAProcessEndsFailsOnlyItsCheck) {
    if (const auto running = emulator())
        GTEST_SKIP() << "under the emulator " << *running
                     << ", which writes a line of its own into a crashed check's output";
    const Finished run = run_command({fixture,
                                      {"--isolate", "--skip", "hang::", "--skip",
                                       "overlap::", "--skip", "data::", "--skip", "mark::"}});
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.err, "");  // raw writes to descriptor 2 were held back too
    EXPECT_TRUE(has(run.out, "result: FAILED. 4 passed; 6 failed; 0 ignored; 5 filtered out"))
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
    // The two filters select one check that never returns and one that returns at once, so the
    // kill is seen to leave the other result alone.
    const Finished run =
        run_command({fixture, {"--isolate", "--timeout", "1", "hang::", "pass::returns"}});
    EXPECT_EQ(run.status, 101);
    EXPECT_TRUE(has(run.out, "hang::forever ... FAILED\n")) << run.out;
    EXPECT_TRUE(has(run.out, "---- hang::forever ----\ntimed out after 1 s\n")) << run.out;
    EXPECT_TRUE(has(run.out, "pass::returns ... ok\n")) << run.out;

    // A zero, negative or missing limit is refused before any check runs: nothing reaches standard
    // output, and the error names the option.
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
        // One thread fixes the order in which checks finish. With more, the result lines could
        // come in a different order and the texts could not be compared whole.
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
    // With one thread and one process, state::sets runs first and leaves its flag set, so
    // state::reads fails. This proves the pair can detect a shared process; the isolated run below
    // uses the same order and must pass.
    const Finished shared = run_command({fixture, {"--test-threads", "1", "state::"}});
    EXPECT_TRUE(has(shared.out, "state::reads ... FAILED")) << shared.out;
    const Finished isolated =
        run_command({fixture, {"--test-threads", "1", "--isolate", "state::"}});
    EXPECT_EQ(isolated.status, 0) << isolated.out;
    EXPECT_TRUE(has(isolated.out, "2 passed; 0 failed")) << isolated.out;
}

// A fresh directory for the overlap checks to meet in.
struct MeetingPlace {
    // The process id keeps test programs running at the same time out of each other's directory.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("unitcheck-isolate-" + std::to_string(getpid()));
    MeetingPlace() {
        // An earlier process with the same id may have left its directory behind.
        std::filesystem::remove_all(path);
        std::filesystem::create_directory(path);
    }
    ~MeetingPlace() { std::filesystem::remove_all(path); }
};

TEST(IsolateEndToEnd, UpToTheThreadCountRunAtOnce) {
    {
        // The inner scope removes this directory before the second run makes its own under the
        // same path. A leftover second-started file would make the first check report an overlap
        // that never happened.
        const MeetingPlace place;
        // The 60000 ms are only an upper bound, since the first check stops waiting as soon as it
        // sees the second. Both checks pass, so their text is visible only because of --nocapture.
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
    // With one thread the second check cannot start while the first waits, so the first uses up
    // its whole wait; hence the short 100 ms.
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
        // The warning is due after 60 - 59.5 = 0.5 s, well before the 3 s timeout ends the check.
        const Finished run =
            run_command({fixture, args, {{"UNITCHECK_FIXTURE_WARN_SOONER_MS", "59500"}}});
        SCOPED_TRACE(::testing::PrintToString(args) + "\n" + run.err);
        EXPECT_EQ(run.status, 101);
        EXPECT_TRUE(has(run.err, warning));
        // The first and last match are at the same place only if there is one match. Both searches
        // would also agree on finding nothing, which the line above rules out.
        EXPECT_EQ(run.err.find(warning), run.err.rfind(warning));  // once
    }
}

struct Limited {
    std::string what;
    std::vector<std::string> command;  // prlimit's; the fixture's command line follows
};

// prlimit's arguments that run what follows as `uid`, held to `processes` processes and threads.
std::vector<std::string> as_user(uid_t uid, int processes) {
    const std::string id = std::to_string(uid);
    return {"--nproc=" + std::to_string(processes),
            "--",
            "/usr/bin/setpriv",
            "--reuid=" + id,
            "--regid=" + id,
            "--clear-groups"};
}

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer needs a thread of its own at exit, which a run at its process limit may not have.
const std::vector<std::pair<std::string, std::string>> no_leak_check = {
    {"ASAN_OPTIONS", "detect_leaks=0"}};
#else
const std::vector<std::pair<std::string, std::string>> no_leak_check;
#endif

// At the limit of descriptors or processes a check's process waits for another to end: none is
// lost and the run is whole. The process limit counts every process of a user, so the run has a
// user of its own (root is not held to it).
TEST(IsolateEndToEnd, TheDescriptorAndProcessLimitsCostNoResult) {
    if (const auto running = emulator())
        GTEST_SKIP() << "under the emulator " << *running
                     << ", whose own threads and descriptors count toward these limits";
    std::vector<Limited> rows = {{"descriptors", {"--nofile=32", "--"}}};
    if (geteuid() == 0) rows.push_back({"processes", as_user(unused_uid(), 12)});
    for (const Limited& row : rows) {
        std::vector<std::string> args = row.command;
        args.insert(args.end(), {fault_fixture, "--isolate", "--test-threads", "100", "many::00",
                                 "many::01", "many::02"});
        const Finished run = run_command({"/usr/bin/prlimit", args});
        SCOPED_TRACE(row.what + "\n" + run.err);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(has(run.out, "\nresult: ok. 300 passed; 0 failed;")) << run.out.size();
    }
    if (geteuid() != 0) {
        std::cout << "the process limit's cases need root, to run as a user of their own\n";
        return;
    }
    // With no room for a single child (nor a thread) each check fails, and the run is whole:
    // the first after the wait for a brief shortage, the others at once.
    for (const bool isolate : {true, false}) {
        std::vector<std::string> args = as_user(unused_uid(), 1);
        args.insert(args.end(), {fault_fixture, "many::000"});
        if (isolate) args.push_back("--isolate");
        const Finished run = run_command({"/usr/bin/prlimit", args, no_leak_check});
        SCOPED_TRACE(::testing::PrintToString(args) + "\n" + run.err);
        EXPECT_EQ(run.status, 101);
        EXPECT_TRUE(has(run.out, "\nresult: FAILED. 0 passed; 10 failed;")) << run.out;
        EXPECT_TRUE(has(run.out, "could not be started: Resource temporarily unavailable"))
            << run.out;
    }
}

// The child's form as the runner writes it, this process standing in for the runner.
std::vector<std::string> child_form(std::string_view index, std::string_view name_hex,
                                    std::string runner = std::to_string(getpid())) {
    return {"--unitcheck-isolated-child", "1", std::move(runner), std::string(index),
            std::string(name_hex)};
}

// pass::returns and state::sets in hexadecimal.
constexpr std::string_view returns_hex = "706173733a3a72657475726e73";
constexpr std::string_view sets_hex = "73746174653a3a73657473";

// The passed and failed counts of a pretty or terse summary line; nothing without one.
std::optional<std::pair<int, int>> summary_counts(const std::string& out) {
    std::smatch match;
    if (!std::regex_search(out, match,
                           std::regex("\nresult: [A-Za-z]+\\. ([0-9]+) passed; ([0-9]+) failed;")))
        return std::nullopt;
    return std::pair{std::stoi(match[1]), std::stoi(match[2])};
}

// A shortage of processes as the run starts: of six, four are held by processes that end 2 s
// later, the runner and its watchdog take the rest. Each check waits for its thread or process
// to start, in both modes; and under a steady limit of eight, 64 threads' worth of checks pass.
TEST(IsolateEndToEnd, AShortageOfProcessesCostsNoResult) {
    if (const auto running = emulator())
        GTEST_SKIP() << "under the emulator " << *running
                     << ", whose own threads count against the process limit";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run as a user of its own whom the process limit holds";
    const std::vector<std::pair<std::string, std::string>> wait_5ms = [] {
        auto env = no_leak_check;
        env.emplace_back("UNITCHECK_FIXTURE_MANY_MS", "5");
        return env;
    }();
    for (const bool isolate : {false, true}) {
        SCOPED_TRACE(isolate ? "--isolate" : "threads");
        const uid_t uid = unused_uid();
        std::vector<std::future<Finished>> holders;
        for (int i = 0; i < 4; ++i)
            holders.push_back(std::async(std::launch::async, [uid] {
                std::vector<std::string> args = as_user(uid, 6);
                args.insert(args.end(), {"/bin/sleep", "2"});
                return run_command({"/usr/bin/prlimit", args});
            }));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (tasks_of(uid) < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(tasks_of(uid), 4u);
        std::vector<std::string> args = as_user(uid, 6);
        args.insert(args.end(), {fault_fixture, "-q", "many::00"});
        if (isolate) args.push_back("--isolate");
        const Finished run = run_command({"/usr/bin/prlimit", args, wait_5ms});
        for (auto& holder : holders) EXPECT_EQ(holder.get().status, 0);
        const auto counts = summary_counts(run.out);
        ASSERT_TRUE(counts.has_value()) << run.out;
        EXPECT_EQ(counts->first + counts->second, 100);
        EXPECT_LE(counts->second, 1) << run.out;
    }
    for (const bool isolate : {false, true}) {
        std::vector<std::string> args = as_user(unused_uid(), 8);
        args.insert(args.end(),
                    {fault_fixture, "-q", "--test-threads", "64", "many::00", "many::01"});
        if (isolate) args.push_back("--isolate");
        const Finished run = run_command({"/usr/bin/prlimit", args, wait_5ms});
        SCOPED_TRACE(::testing::PrintToString(args) + "\n" + run.err);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(has(run.out, "\nresult: ok. 200 passed; 0 failed;")) << run.out;
    }
}

// With standard input or standard error closed, the runner's pipes must not take their numbers
// for the children's: the report is whole and a check's output, to descriptor 2 too, held back.
TEST(IsolateEndToEnd, ClosedStandardInputOrErrorCostsNothing) {
    for (const std::vector<int>& closed : std::vector<std::vector<int>>{
             {STDIN_FILENO}, {STDERR_FILENO}, {STDIN_FILENO, STDERR_FILENO}}) {
        const Finished run = run_command({fixture,
                                          {"--isolate", "--test-threads", "2", "pass::", "fail::"},
                                          {},
                                          Stdout::Pipe,
                                          false,
                                          closed});
        SCOPED_TRACE(::testing::PrintToString(closed));
        EXPECT_EQ(run.status, 101);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(has(run.out, "\nresult: FAILED. 2 passed; 1 failed; 0 ignored;")) << run.out;
        EXPECT_TRUE(has(run.out,
                        "---- fail::writes_every_way ----\ncout 1\nprintf 2\nfd1 3\nfd2 4\ncerr 5\n"
                        "stderr 6\n"))
            << run.out;
    }
}

TEST(IsolateEndToEnd, TheChildRunsOneCheckAndSendsOnlyItsOutcome) {
    // Standard output is a pipe here, so it can stand in for the channel: the child writes the
    // outcome of its check and nothing else (no report, no other check).
    const Finished child = run_command({fixture, child_form("0", returns_hex)});
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, "p");

    std::vector<std::vector<std::string>> malformed = {child_form("0", returns_hex) /* below */,
                                                       child_form("0", returns_hex),
                                                       child_form("one", returns_hex),
                                                       child_form("0", "7061737"),
                                                       child_form("0", "zz"),
                                                       child_form("0", returns_hex, "me"),
                                                       child_form("0", returns_hex)};
    malformed[0][1] = "9";  // no such descriptor
    malformed[1].pop_back();
    malformed[6].push_back("--isolate");
    malformed.push_back({"--unitcheck-isolated-child", "1", "0"});  // the older form
    for (const std::vector<std::string>& args : malformed) {
        const Finished bad = run_command({fixture, args});
        EXPECT_EQ(bad.status, 101) << ::testing::PrintToString(args);
        EXPECT_EQ(bad.out, "");
        EXPECT_NE(bad.err, "");
    }
}

// A child asked for a check its list does not hold runs none: the check fails, saying why.
TEST(IsolateEndToEnd, AChildRefusesACheckItsListDoesNotHold) {
    struct Row {
        std::vector<std::string> args;
        std::string sent;
    };
    const std::vector<Row> rows = {
        {child_form("3", sets_hex), "p"},  // moved: found by its name
        {child_form("1", "6e6f3a3a73756368"),
         "tthe check's process did not run it: the list there (15 checks) holds no check of "
         "this name; the list changed after the run read it"},
    };
    for (const Row& row : rows) {
        const Finished child = run_command({fixture, row.args});
        EXPECT_EQ(child.status, 0) << child.err;
        EXPECT_EQ(child.out, row.sent);
    }
}

// A directory whose files are checks (data::FILE passes when FILE holds "pass"), and an earlier
// check that removes the first: each later check's process reads the directory again.
TEST(IsolateEndToEnd, EachCheckRunsUnderItsOwnNameWhenTheListChanges) {
    const auto dir = std::filesystem::path(::testing::TempDir()) /
                     ("unitcheck-data-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    for (const auto& [file, text] : {std::pair{"a", "pass"}, {"b", "fail"}, {"c", "pass"}})
        std::ofstream(dir / file) << text << '\n';
    const Finished run = run_command({fixture,
                                      {"--isolate", "--test-threads", "1", "data::"},
                                      {{"UNITCHECK_FIXTURE_DATA_DIR", dir.string()}}});
    std::filesystem::remove_all(dir);
    EXPECT_EQ(run.status, 101);
    EXPECT_TRUE(has(run.out, "data::remove_first ... ok\n")) << run.out;
    EXPECT_TRUE(has(run.out,
                    "---- data::a ----\nthe check's process did not run it: the list "
                    "there (17 checks) holds no check of this name"))
        << run.out;
    EXPECT_TRUE(has(run.out, "---- data::b ----\n")) << run.out;
    EXPECT_TRUE(has(run.out, "  obtained: \"fail\"\n  expected: \"pass\"\n")) << run.out;
    EXPECT_TRUE(has(run.out, "data::c ... ok\n")) << run.out;
    EXPECT_TRUE(has(run.out, "result: FAILED. 2 passed; 2 failed;")) << run.out;
}

// Whether process `pid` is still running (not gone, not a zombie waiting for its reaper).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z' &&
           text[end + 2] != 'X';
}

// The pids that the fixture's check processes left as pid-PID files in `dir`.
std::vector<pid_t> children_in(const std::filesystem::path& dir) {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("pid-")) pids.push_back(pid_t(std::stoi(name.substr(4))));
    }
    return pids;
}

// A runner killed by its pid while its check processes are still setting up (working in main
// before they call run) takes them with it: none goes on to run its check as an orphan.
TEST(IsolateEndToEnd, NoCheckProcessOutlivesARunnerKilledWhileItStarts) {
    if (const auto running = emulator())
        GTEST_SKIP() << "under the emulator " << *running
                     << ", through which the parent-death signal does not reach the children";
    using namespace std::chrono_literals;
    const MeetingPlace place;
    const std::string dir = "UNITCHECK_FIXTURE_DIR=" + place.path.string();
    const std::string delay = "UNITCHECK_FIXTURE_CHILD_DELAY_MS=30000";
    std::vector<std::string> text = {fixture,       "--isolate", "--test-threads", "3",
                                     "--nocapture", "mark::",    "pass::returns",  "state::sets"};
    std::vector<char*> argv;
    for (std::string& arg : text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> env = {const_cast<char*>(dir.c_str()), const_cast<char*>(delay.c_str()),
                              nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t runner = -1;
    const int spawned =
        posix_spawn(&runner, fixture.c_str(), &quiet, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (children_in(place.path).size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    kill(runner, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(runner, &status, 0), runner);
    const std::vector<pid_t> children = children_in(place.path);
    ASSERT_EQ(children.size(), 3u);
    const auto killed = std::chrono::steady_clock::now();
    for (const pid_t child : children) {
        while (running(child) && std::chrono::steady_clock::now() < killed + 10s)
            std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(running(child)) << "check process " << child << " outlived its runner";
        if (running(child)) kill(child, SIGKILL);  // the test's own, not to be left behind
    }
    for (const auto& entry : std::filesystem::directory_iterator(place.path))
        EXPECT_FALSE(entry.path().filename().string().starts_with("ran-")) << entry.path();
}

// A check process whose runner was gone before it could be tied to it (its parent is another)
// ends at once, before the program's main: no pid file, no check, no outcome.
TEST(IsolateEndToEnd, ACheckProcessWhoseRunnerIsGoneEndsBeforeMain) {
    const MeetingPlace place;
    const Finished child = run_command({fixture,
                                        child_form("14", "6d61726b3a3a72616e", "2147483647"),
                                        {{"UNITCHECK_FIXTURE_DIR", place.path.string()},
                                         {"UNITCHECK_FIXTURE_CHILD_DELAY_MS", "0"}}});
    EXPECT_EQ(child.status, 101);
    EXPECT_EQ(child.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(place.path));
    const Finished asked = run_command({fixture,
                                        child_form("14", "6d61726b3a3a72616e"),
                                        {{"UNITCHECK_FIXTURE_DIR", place.path.string()},
                                         {"UNITCHECK_FIXTURE_CHILD_DELAY_MS", "0"}}});
    EXPECT_EQ(asked.out, "p");  // the same form, from its runner, runs the check
    EXPECT_FALSE(std::filesystem::is_empty(place.path));
}

}  // namespace
}  // namespace testing
}  // namespace unitcheck
