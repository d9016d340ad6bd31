// However a run ends (all checks done, a failure, a crash, an exit, a timeout), and whatever its
// report's reader does meanwhile, the report is whole: every selected check in it once, the
// counts adding up to the selection, the same fields in every format's document.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "read_report.hpp"
#include "wellformed.hpp"

extern char** environ;

namespace unitcheck::testing {
namespace {

const std::string fixture = UNITCHECK_FAULT_FIXTURE;

// Under ThreadSanitizer, the threads of checks that had ended but were not joined yet when the
// run ended at once are no leak: ending at once is what the run was asked to do.
std::vector<std::pair<std::string, std::string>> sanitizer_environment() {
#if defined(__SANITIZE_THREAD__)
    const char* options = std::getenv("TSAN_OPTIONS");
    return {{"TSAN_OPTIONS",
             std::string(options != nullptr ? options : "") + ":report_thread_leaks=0"}};
#else
    return {};
#endif
}

// Each check once, its outcome where the format names it, and counts that add up to the
// selection and agree with the checks' outcomes.
void expect_whole(const std::string& format, const Document& document,
                  const std::map<std::string, std::string>& outcomes) {
    ASSERT_EQ(document.problem, "");
    const Counts counts = counts_of(format, document);
    EXPECT_EQ(counts.selected, outcomes.size());
    EXPECT_EQ(counts.counts[0] + counts.counts[1] + counts.counts[2] + counts.counts[3],
              outcomes.size());
    EXPECT_EQ(document.entries, outcomes.size());
    std::vector<std::size_t> expected(4, 0);
    for (const auto& [name, outcome] : outcomes) {
        const std::vector<std::string> order = {"ok", "failed", "ignored", "not_run"};
        ++expected[std::size_t(std::find(order.begin(), order.end(), outcome) - order.begin())];
        if (format == "terse") continue;
        const auto shown = document.checks.find(name);
        ASSERT_NE(shown, document.checks.end()) << name;
        EXPECT_EQ(shown->second.outcome, outcome) << name;
    }
    EXPECT_EQ(counts.counts, expected);
}

std::string file_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The fixture with its standard output read only from 1.5 s on; its status from the shell.
Finished with_late_reader(const std::vector<std::string>& args) {
    std::vector<std::string> shell = {
        "-c", "{ timeout -s KILL 30 \"$0\" \"$@\"; echo \"status $?\" >&2; } | { sleep 1.5; cat; }",
        fixture};
    shell.insert(shell.end(), args.begin(), args.end());
    Finished run = run_command({"/bin/sh", shell, sanitizer_environment()});
    const std::size_t at = run.err.rfind("status ");
    run.status = at == std::string::npos ? -1 : std::stoi(run.err.substr(at + 7));
    return run;
}

const std::vector<std::string> formats = {"pretty", "terse", "json", "junit"};

// How soon an interrupted run must end: 2 s, or under ThreadSanitizer, which slows every
// atomic step over the 200,000 checks of a run by ten times and more, 10 s.
#if defined(__SANITIZE_THREAD__)
constexpr double interrupt_bound = 10.0;
#else
constexpr double interrupt_bound = 2.0;
#endif

// The fixture, its many:: checks quiet.
Finished run_fixture(const std::vector<std::string>& args) {
    auto environment = sanitizer_environment();
    environment.emplace_back("UNITCHECK_FIXTURE_MANY_QUIET", "1");
    return run_command({fixture, args, environment});
}

// A check crashes while the report's reader has not started, so that the reporting thread is
// blocked writing a megabyte's event: that event, the event of a check that ended meanwhile,
// with its verdict, and the crash are all whole, in every format.
TEST(Endings, ACrashWhileTheReportIsBlockedCutsNoEvent) {
    const std::map<std::string, std::string> outcomes = {
        {"blocked::megabyte", "failed"}, {"blocked::fails", "failed"}, {"blocked::segv", "failed"}};
    for (const std::string& format : formats) {
        const Finished run =
            with_late_reader({"--format", format, "--test-threads", "3", "blocked::"});
        SCOPED_TRACE(format + "\nstderr: " + run.err);
        EXPECT_EQ(run.status, 101);
        EXPECT_TRUE(run.err.starts_with("check blocked::segv crashed: signal 11 (SIGSEGV)\n"));
        const Document document = read_report(format, run.out);
        expect_whole(format, document, outcomes);
        if (format == "terse") continue;
        EXPECT_TRUE(has(document.checks.at("blocked::fails").message, "the values differ"));
        EXPECT_TRUE(has(document.checks.at("blocked::segv").message, "crashed: signal 11"));
        EXPECT_TRUE(has(run.out, std::string(1 << 20, 'm') + (format == "json" ? "\\n" : "\n")));
    }
}

// Under load, into a file and into a pipe: 20,000 checks on 16 threads, one crashing (or
// overflowing its stack) 100 ms in, while the others run and are reported.
TEST(Endings, AFaultAmidManyChecksLeavesTheReportWhole) {
    const std::string path =
        ::testing::TempDir() + "unitcheck-ending-" + std::to_string(getpid()) + ".report";
    struct Row {
        std::string fault, format;
        bool logfile;
    };
    const std::vector<Row> rows = {
        {"soon::segv", "json", false},          {"soon::segv", "pretty", false},
        {"soon::segv", "junit", true},          {"soon::segv", "terse", true},
        {"soon::stack_overflow", "json", true},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {"--format", row.format, "--test-threads",
                                         "16",       row.fault,  "many::"};
        if (row.logfile) args.insert(args.end(), {"--logfile", path});
        std::remove(path.c_str());
        auto environment = sanitizer_environment();
        environment.insert(environment.end(), {{"UNITCHECK_FIXTURE_MANY", "20000"},
                                               {"UNITCHECK_FIXTURE_MANY_MS", "1"},
                                               {"UNITCHECK_FIXTURE_MANY_QUIET", "1"}});
        const Finished run = run_command({fixture, args, environment});
        SCOPED_TRACE(::testing::PrintToString(args) + "\nstderr: " + run.err.substr(0, 2000));
        EXPECT_EQ(run.status, 101);
        EXPECT_TRUE(run.err.starts_with("check " + row.fault + " crashed: signal 11 (SIGSEGV)\n"));
        const std::string report = row.logfile ? file_text(path) : run.out;
        const Document document = read_report(row.format, report);
        ASSERT_EQ(document.problem, "");
        const Counts counts = counts_of(row.format, document);
        EXPECT_EQ(counts.selected, 20001u);
        EXPECT_EQ(document.entries, 20001u);
        EXPECT_EQ(counts.counts[0] + counts.counts[1] + counts.counts[2] + counts.counts[3],
                  20001u);
        EXPECT_GE(counts.counts[1], 1u);
        if (row.format != "terse") {
            EXPECT_EQ(document.checks.size(), 20001u);
            EXPECT_EQ(document.checks.at(row.fault).outcome, "failed");
        }
    }
    std::remove(path.c_str());
}

// However the run ends at once, the checks that had not started are in every report as not run
// and in its counts, which add up to the selection.
TEST(Endings, EveryEndingCountsEveryCheck) {
    const std::vector<std::vector<std::string>> endings = {
        {"crash::segv"},
        {"exit::exit"},
        {"exit::quick_exit"},
        {"thread::throws"},
        {"hang::forever", "--timeout", "1"},
    };
    for (const std::vector<std::string>& ending : endings) {
        for (const std::string& format : formats) {
            std::vector<std::string> args = {"--test-threads", "1",          "--format",  format,
                                             "--exact",        "many::0000", "many::0001"};
            args.insert(args.end(), ending.begin(), ending.end());
            const Finished run = run_fixture(args);
            SCOPED_TRACE(::testing::PrintToString(args) + "\nstdout: " + run.out +
                         "\nstderr: " + run.err);
            EXPECT_EQ(run.status, 101);
            expect_whole(
                format, read_report(format, run.out),
                {{ending[0], "failed"}, {"many::0000", "not_run"}, {"many::0001", "not_run"}});
        }
    }
}

// Each format's document has the same fields whatever ends the run: the same head (the shuffle
// seed among them), the same summary, each check once with the fields its outcome calls for.
TEST(Endings, EveryFormatsDocumentHasTheSameFieldsWhateverEndsTheRun) {
    struct Row {
        std::string how;
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Row> rows = {
        {"normal", {"many::0002"}, 0},
        {"failing", {"print::fails_after_output"}, 101},
        {"crash", {"crash::segv"}, 101},
        {"exit", {"exit::exit"}, 101},
        {"timeout", {"hang::forever", "--timeout", "1"}, 101},
    };
    for (const std::string& format : formats) {
        std::optional<Document> normal;
        std::map<std::string, std::set<std::string>> fields_of;  // by outcome, as first seen
        for (const Row& row : rows) {
            std::vector<std::string> args = {
                "--test-threads", "1",         "--shuffle-seed", "7",
                "--format",       format,      "--exact",        "ignored::returns",
                "pass::returns",  "many::0000"};
            args.insert(args.end(), row.args.begin(), row.args.end());
            const Finished run = run_fixture(args);
            SCOPED_TRACE(format + " " + row.how + "\nstdout: " + run.out + "\nstderr: " + run.err);
            EXPECT_EQ(run.status, row.status);
            const Document document = read_report(format, run.out);
            ASSERT_EQ(document.problem, "");
            if (!normal) normal = document;
            // The head's fields, with the values that do not depend on how the run went.
            std::set<std::string> keys, normal_keys;
            for (const auto& [key, value] : document.head) keys.insert(key);
            for (const auto& [key, value] : normal->head) normal_keys.insert(key);
            EXPECT_EQ(keys, normal_keys);
            for (const std::string key : {"count", "seed", "shuffle_seed", "property shuffle_seed",
                                          "name", "tests", "suite tests"})
                if (normal->head.contains(key)) {
                    EXPECT_EQ(document.head.at(key), normal->head.at(key)) << key;
                }
            EXPECT_TRUE(format == "json"    ? document.head.at("shuffle_seed") == "7"
                        : format == "junit" ? document.head.at("property shuffle_seed") == "7"
                                            : document.head.at("seed") == "7");
            keys.clear(), normal_keys.clear();
            for (const auto& [key, value] : document.summary) keys.insert(key);
            for (const auto& [key, value] : normal->summary) normal_keys.insert(key);
            EXPECT_EQ(keys, normal_keys);
            // Each check once, with the fields of its outcome; the counts add up.
            const Counts counts = counts_of(format, document);
            EXPECT_EQ(counts.selected, 4u);
            EXPECT_EQ(document.entries, 4u);
            EXPECT_EQ(counts.counts[0] + counts.counts[1] + counts.counts[2] + counts.counts[3],
                      4u);
            EXPECT_EQ(counts.counts[1], row.status == 0 ? 0u : 1u);
            if (format == "terse") continue;
            EXPECT_EQ(document.checks.size(), 4u);
            EXPECT_EQ(document.checks.at("ignored::returns").outcome, "ignored");
            EXPECT_EQ(document.checks.at(row.args[0]).outcome, row.status == 0 ? "ok" : "failed");
            for (const auto& [name, shown] : document.checks) {
                // JUnit tells an unmet expectation (failure) from an error.
                const std::string form = shown.fields.contains("failure") ? "/failure"
                                         : shown.fields.contains("error") ? "/error"
                                                                          : "";
                const auto [seen, first] = fields_of.emplace(shown.outcome + form, shown.fields);
                EXPECT_EQ(shown.fields, seen->second) << name << " " << shown.outcome;
            }
        }
    }
}

// A fault while the crash is being reported (here SIGBUS sent to the thread reporting it) ends
// the run at once, with status 101, rather than waiting on itself (killed after 30 s: 137).
TEST(Endings, ACrashInsideTheCrashReportStillEndsWith101) {
    const Finished run = with_late_reader(
        {"--format", "json", "--test-threads", "2", "blocked::megabyte", "report::crash_again"});
    EXPECT_EQ(run.status, 101) << run.err;
}

struct Interrupted {
    int status;      // or 128 + the signal that ended it, -1 when it had to be killed
    double seconds;  // from the first signal sent to its end
    std::string out, err;
};

// Runs the fixture with its standard output and error in files, sends it `signals` one after
// another `after` check interrupt::hangs has begun, and waits for it at most 10 s. The signals
// are unblocked and not ignored in it, as in a foreground job.
Interrupted interrupt(const std::vector<std::string>& args, const std::vector<int>& signals,
                      std::chrono::milliseconds after,
                      const std::vector<std::string>& environment = {}) {
    const std::string base =
        ::testing::TempDir() + "unitcheck-interrupt-" + std::to_string(getpid());
    const std::string out_path = base + ".out", err_path = base + ".err";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t set;
    sigemptyset(&set);
    posix_spawnattr_setsigmask(&attributes, &set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal);
    posix_spawnattr_setsigdefault(&attributes, &set);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> words = {fixture};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"UNITCHECK_FIXTURE_MANY_QUIET=1"};
    for (const auto& [name, value] : sanitizer_environment()) env.push_back(name + "=" + value);
    env.insert(env.end(), environment.begin(), environment.end());
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, fixture.c_str(), &files, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return {-1, 0, "", "posix_spawn failed"};
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto give_up = now() + std::chrono::seconds(10);
    while (!has(file_text(err_path), "hanging\n") && now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(after);
    const auto sent = now();
    for (const int signal : signals) kill(pid, signal);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (now() > sent + std::chrono::seconds(10)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = std::chrono::duration<double>(now() - sent).count();
    Interrupted run{status < 0          ? -1
                    : WIFEXITED(status) ? WEXITSTATUS(status)
                                        : 128 + WTERMSIG(status),
                    seconds, file_text(out_path), file_text(err_path)};
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return run;
}

// An interrupt while checks run ends the run within 2 s, with status 128 + the signal, and a
// whole report that names the interrupted checks and counts every selected one.
TEST(Endings, AnInterruptEndsTheRunWithAWholeReport) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        const std::string why = "the run was interrupted by signal " + std::to_string(signal) +
                                " (SIG" + sigabbrev_np(signal) + ")";
        for (const std::string& format : formats) {
            const Interrupted run = interrupt(
                {"--format", format, "--test-threads", "2", "interrupt::", "many::"}, {signal},
                std::chrono::milliseconds(300), {"UNITCHECK_FIXTURE_MANY_MS=1"});
            SCOPED_TRACE(format + " " + why + "\nstderr: " + run.err);
            EXPECT_EQ(run.status, 128 + signal);
            EXPECT_LT(run.seconds, interrupt_bound);
            EXPECT_TRUE(has(run.err, "check interrupt::hangs did not finish: " + why + "\n"));
            EXPECT_TRUE(run.err.ends_with(why + "\n"));
            const Document document = read_report(format, run.out);
            ASSERT_EQ(document.problem, "") << run.out.substr(0, 2000);
            const Counts counts = counts_of(format, document);
            EXPECT_EQ(counts.selected, 2001u);
            EXPECT_EQ(document.entries, 2001u);
            EXPECT_EQ(counts.counts[0] + counts.counts[1] + counts.counts[2] + counts.counts[3],
                      2001u);
            if (format == "terse") continue;
            EXPECT_EQ(document.checks.at("interrupt::hangs").outcome, "failed");
            EXPECT_TRUE(has(document.checks.at("interrupt::hangs").message, why));
            if (format == "pretty") {
                EXPECT_EQ(document.note, why);
            }
        }
    }
}

// A second interrupt ends the run at once: the report stops at the end of a line, every line
// whole, even while the last report is being written (200,000 checks to name).
TEST(Endings, ASecondInterruptEndsTheRunLeavingNoHalfLine) {
    for (const std::string& format : {std::string("json"), std::string("pretty")}) {
        const Interrupted run =
            interrupt({"--format", format, "--test-threads", "2", "interrupt::", "many::"},
                      {SIGINT, SIGINT}, std::chrono::milliseconds(100),
                      {"UNITCHECK_FIXTURE_MANY=200000", "UNITCHECK_FIXTURE_MANY_MS=1"});
        SCOPED_TRACE(format + "\nstderr: " + run.err.substr(0, 2000));
        EXPECT_EQ(run.status, 130);
        EXPECT_LT(run.seconds, interrupt_bound);
        EXPECT_TRUE(run.out.ends_with("\n"));
        static const std::regex line(
            "running [0-9]+ checks|.* \\.\\.\\. (ok|FAILED|not run)|"
            "|failures:|---- .* ----|did not finish: .*|failed checks:|    .*|"
            "the run was interrupted by .*|result: .*");
        for (const std::string& text : lines_of(run.out)) {
            const bool whole = format == "json" ? parse_json_object(text).has_value()
                                                : std::regex_match(text, line);
            EXPECT_TRUE(whole) << text;
        }
    }
}

}  // namespace
}  // namespace unitcheck::testing
