// --logfile against what a caller and the checks can do to it: every name a shell takes, files
// of other users, checks that change the process (chdir, umask, limits, descriptors), runs
// interrupted or failing at the end, and runs at once. The report is whole where it was meant
// to go, or the run fails with 101 and a message, leaving the old report and no other file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "emulator.hpp"
#include "process.hpp"
#include "report_file/logfile.hpp"
#include "scratch.hpp"
#include "wellformed.hpp"

extern char** environ;

namespace unitcheck::testing {
namespace {

const std::string fixture = UNITCHECK_LOGFILE_FIXTURE;
const std::string program = "unitcheck-logfile-fixture";
const std::string old_report = "old report\n";

using Environment = std::vector<std::pair<std::string, std::string>>;

// What AddressSanitizer's runtime needs and a check may take away: descriptors for the leak
// check at exit, the first place among the preloaded libraries.
Environment with_leeway(Environment more) {
#if defined(__SANITIZE_ADDRESS__)
    more.emplace_back("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0");
#endif
    return more;
}

// A whole JSON report: each line an object, the last the summary, with `counts` in it.
void expect_whole_report(const std::string& text, std::string_view counts) {
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_GE(lines.size(), 2u) << text;
    for (const std::string& line : lines) EXPECT_TRUE(parse_json_object(line)) << line;
    EXPECT_TRUE(has(lines.back(), R"("event":"summary")")) << text;
    EXPECT_TRUE(has(lines.back(), counts)) << text;
}

std::vector<std::string> json_logfile(const std::string& path, std::vector<std::string> checks) {
    std::vector<std::string> args = {"--format", "json", "--test-threads", "1", "--logfile", path};
    args.insert(args.end(), checks.begin(), checks.end());
    return args;
}

// The fixture run by sh -c `script`, with $0 the fixture and $1... `args`.
Finished shell(const std::string& script, std::vector<std::string> args,
               std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), {"-c", script, fixture});
    return run_command({"/bin/sh", args, std::move(env)});
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct stat status_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

// The old report is there as it was: the same file, the same bytes.
void expect_old_report(const std::string& path, ino_t inode) {
    EXPECT_EQ(contents(path), old_report);
    EXPECT_EQ(status_of(path).st_ino, inode);
}

struct Name {
    std::size_t length;
    bool existing;
};

// A name is taken as a shell redirection takes it (the shell tells), however long: the new
// file's temporary name stays within the file system's limit.
TEST(Logfile, TakesEveryNameAShellRedirectionTakes) {
    const std::vector<Name> rows = {{1, false},   {200, false}, {249, false}, {250, true},
                                    {255, false}, {255, true},  {256, false}};
    for (const Name& row : rows) {
        const std::string name(row.length, 'r');
        SCOPED_TRACE(std::to_string(row.length) + (row.existing ? " bytes, existing" : " bytes"));
        bool shell_takes = false;
        {
            const Scratch oracle;
            shell_takes = run_command({"/bin/sh", {"-c", ": > \"$0\"", oracle / name}}).status == 0;
        }
        EXPECT_EQ(shell_takes, row.length <= 255);
        const Scratch dir;
        if (row.existing) write_file(dir / name, old_report);
        const Finished run = run_command({fixture, json_logfile(dir / name, {"pass::returns"})});
        if (shell_takes) {
            EXPECT_EQ(run.status, 0) << run.err;
            expect_whole_report(contents(dir / name), R"("passed":1,"failed":0)");
            EXPECT_EQ(dir.names(), std::vector<std::string>{name});
        } else {
            EXPECT_EQ(run.status, 101);
            EXPECT_TRUE(has(run.err, "File name too long")) << run.err;
            EXPECT_TRUE(dir.names().empty());
        }
    }
}

const std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};

struct Owned {
    std::string what;
    bool run_as_nobody;
    uid_t uid;
    gid_t gid;
    std::string refusal;  // empty: the report replaces the file, keeping its owner and group
};

// The new report keeps the owner, group and mode of the file it replaces; a process that may
// not give them to it refuses before any check runs and leaves the file as it was.
TEST(Logfile, KeepsTheOwnerGroupAndModeOfTheFileItReplaces) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    const std::vector<Owned> rows = {
        {"root over nobody's report", false, 65534, 65534, ""},
        {"root over a report of group nobody", false, 0, 65534, ""},
        {"nobody over root's report", true, 0, 0, "it belongs to user 0 and group 0"},
        {"nobody over its report of group root", true, 65534, 0,
         "it belongs to user 65534 and group 0"},
    };
    for (const Owned& row : rows) {
        SCOPED_TRACE(row.what);
        const Scratch dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);  // nobody may replace what is in it
        const std::string path = dir / "report.json";
        write_file(path, old_report);
        ASSERT_EQ(chown(path.c_str(), row.uid, row.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        const ino_t inode = status_of(path).st_ino;
        std::vector<std::string> args = json_logfile(path, {"pass::returns"});
        std::string runner = fixture;
        if (row.run_as_nobody) {
            args.insert(args.begin(), fixture);
            args.insert(args.begin(), as_nobody.begin(), as_nobody.end());
            runner = "/usr/bin/setpriv";
        }
        const Finished run = run_command({runner, args});
        if (row.refusal.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            expect_whole_report(contents(path), R"("passed":1)");
        } else {
            EXPECT_EQ(run.status, 101);
            EXPECT_EQ(run.err, program + ": could not replace " + path + ": " + row.refusal +
                                   ", which this process cannot give the new report, and would "
                                   "take it over\n");
            expect_old_report(path, inode);
        }
        const struct stat report = status_of(path);
        EXPECT_EQ(report.st_uid, row.uid);
        EXPECT_EQ(report.st_gid, row.gid);
        EXPECT_EQ(report.st_mode & 07777, 0644u);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"report.json"});
    }
}

struct Start {
    std::string umask;
    unsigned mode;
    std::vector<std::string> checks;
    int status;
};

// A check's chdir or umask changes neither where the report goes nor its mode: PATH and the
// umask are those of the run's start, as a shell redirection would have it, however it ends.
TEST(Logfile, MeansWhatItMeantWhenTheRunStarted) {
    const std::vector<Start> rows = {
        {"022", 0644, {"process::chdir", "process::umask", "pass::returns"}, 0},
        {"027", 0640, {"process::chdir", "process::umask", "pass::returns"}, 0},
        {"022", 0644, {"process::chdir", "process::umask", "crash::abort"}, 101},
    };
    for (const Start& row : rows) {
        SCOPED_TRACE("umask " + row.umask + ::testing::PrintToString(row.checks));
        const Scratch dir;
        const Scratch elsewhere;
        std::vector<std::string> args = {dir.path(), row.umask};
        for (const std::string& arg : json_logfile("report.json", row.checks)) args.push_back(arg);
        const Finished run = shell(R"(cd "$1" && umask "$2" && shift 2 && exec "$0" "$@")", args,
                                   {{"UNITCHECK_FIXTURE_DIR", elsewhere.path()}});
        EXPECT_EQ(run.status, row.status) << run.err;
        expect_whole_report(contents(dir / "report.json"), row.status == 0
                                                               ? R"("passed":3,"failed":0)"
                                                               : R"("passed":2,"failed":1)");
        EXPECT_EQ(status_of(dir / "report.json").st_mode & 07777, row.mode);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"report.json"});
        EXPECT_TRUE(elsewhere.names().empty());
    }
}

struct Limited {
    std::string what;
    std::vector<std::string> prlimit;  // before the fixture's command line
    std::vector<std::string> checks;
};

// A report cut by RLIMIT_FSIZE (the user's, or a check's) fails the run with 101 and a message
// naming the file, however the run ends; the old report stays and no other file is left.
TEST(Logfile, AReportPastTheFileSizeLimitFailsTheRun) {
    const std::vector<Limited> rows = {
        {"a check's limit", {}, {"process::file_size", "pass::prints", "pass::returns"}},
        {"a check's limit, then a crash", {}, {"process::file_size", "crash::abort"}},
        {"the user's limit", {"/usr/bin/prlimit", "--fsize=64"}, {"pass::prints", "pass::returns"}},
    };
    for (const Limited& row : rows) {
        SCOPED_TRACE(row.what);
        const Scratch dir;
        const std::string path = dir / "report.json";
        write_file(path, old_report);
        const ino_t inode = status_of(path).st_ino;
        std::vector<std::string> command = row.prlimit;
        command.push_back(fixture);
        for (const std::string& arg : json_logfile(path, row.checks)) command.push_back(arg);
        const Finished run =
            run_command({command[0],
                         std::vector<std::string>(command.begin() + 1, command.end()),
                         {{"UNITCHECK_FIXTURE_DIR", dir.path()}}});
        EXPECT_EQ(run.status, 101);
        EXPECT_TRUE(has(run.err,
                        program + ": could not write the report to " + path + ": File too large\n"))
            << run.err;
        expect_old_report(path, inode);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"report.json"});
    }
    // A report to standard output, a file, fails the same way rather than killing the run.
    const Scratch dir;
    const Finished run = shell(R"(exec "$0" --format json process::file_size pass::returns > "$1")",
                               {dir / "out.json"}, {{"UNITCHECK_FIXTURE_DIR", dir.path()}});
    EXPECT_EQ(run.status, 101);
    EXPECT_TRUE(has(run.err, "could not write the report to standard output")) << run.err;
    // What went out before the limit is whole events, none cut at it.
    const std::string out = contents(dir / "out.json");
    EXPECT_TRUE(out.empty() || out.ends_with('\n')) << out;
    for (const std::string& line : lines_of(out))
        EXPECT_TRUE(parse_json_object(line).has_value()) << "a cut event: " << line;
}

// A check that closes descriptors it does not own and opens a file under the report's number
// gets none of the report in its file: the run fails with 101 and says why, however it ends.
TEST(Logfile, ACheckThatClosesTheReportsDescriptorFailsTheRun) {
    for (const std::string last : {"pass::returns", "crash::abort"}) {
        SCOPED_TRACE(last);
        const Scratch dir;
        const std::string path = dir / "report.json";
        write_file(path, old_report);
        const ino_t inode = status_of(path).st_ino;
        const Finished run = run_command({fixture,
                                          json_logfile(path, {"process::closes_descriptors", last}),
                                          {{"UNITCHECK_FIXTURE_DIR", dir.path()}}});
        EXPECT_EQ(run.status, 101);
        EXPECT_TRUE(has(run.err, program + ": could not write the report to " + path +
                                     ": a check closed the report's descriptor or opened another "
                                     "file in its place\n"))
            << run.err;
        EXPECT_EQ(contents(dir / "opened"), "the check's own line\n");
        expect_old_report(path, inode);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"opened", "report.json"}));
    }
}

// Putting the report in place opens no descriptor: a check's RLIMIT_NOFILE of 3 loses nothing,
// however the run ends.
TEST(Logfile, ACheckThatLowersTheDescriptorLimitLosesNothing) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "UBSan's vptr check opens a pipe as each thread starts, and fails the run "
                    "once a check has left no descriptor for it";
#endif
    for (const std::string last : {"process::descriptor_limit", "crash::without_descriptors"}) {
        SCOPED_TRACE(last);
        const Scratch dir;
        write_file(dir / "report.json", old_report);
        const bool crash = last.starts_with("crash");
        const Finished run = run_command(
            {fixture, json_logfile(dir / "report.json", {"pass::returns", last}), with_leeway({})});
        EXPECT_EQ(run.status, crash ? 101 : 0) << run.err;
        expect_whole_report(contents(dir / "report.json"),
                            crash ? R"("passed":1,"failed":1)" : R"("passed":2,"failed":0)");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"report.json"});
    }
}

TEST(Logfile, EightRunsAtOnceLeaveOneWholeReport) {
    const Scratch dir;
    const std::string path = dir / "report.json";
    for (int round = 0; round < 3; ++round) {
        std::vector<std::future<Finished>> runs;
        for (int i = 0; i < 8; ++i)
            runs.push_back(std::async(std::launch::async, [&] {
                return run_command(
                    {fixture, json_logfile(path, {"pass::prints", "pass::returns"})});
            }));
        for (auto& run : runs) EXPECT_EQ(run.get().status, 0);
        const std::vector<std::string> lines = lines_of(contents(path));
        EXPECT_EQ(lines.size(), 4u);
        expect_whole_report(contents(path), R"("passed":2,"failed":0)");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"report.json"});
    }
}

// The fixture started with `args`, its output dropped, the signals a shell would leave it.
pid_t spawn_fixture(const std::vector<std::string>& args, const std::string& fixture_dir) {
    std::vector<std::string> env_text = {"UNITCHECK_FIXTURE_DIR=" + fixture_dir};
    for (char** entry = environ; *entry != nullptr; ++entry) env_text.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text = {fixture};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : arg_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, fixture.c_str(), &files, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    return error == 0 ? pid : -1;
}

// Interrupted or killed while a check runs, a run leaves the old report or a whole new one, and
// no other file.
TEST(Logfile, AnInterruptedRunLeavesTheOldReportOrTheWholeNewOne) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        const Scratch dir;
        const Scratch marks;
        const std::string path = dir / "report.json";
        write_file(path, old_report);
        const pid_t pid = spawn_fixture(
            {"--format", "json", "--logfile", path, "pass::returns", "process::waits"},
            marks.path());
        ASSERT_GT(pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(marks / "ready") &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(std::filesystem::exists(marks / "ready"));
        ASSERT_EQ(kill(pid, signal), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const std::string report = contents(path);
        // The waiting check is cut off; the other one may have passed, been cut off or not started.
        if (report != old_report) expect_whole_report(report, R"("outcome":"failed")");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"report.json"});
    }
}

// A run that stops before its report is committed (here a bad thread count, found once the file
// is made) leaves what was there, and no file of its own.
TEST(Logfile, ARunThatStopsBeforeItsReportIsCommittedLeavesNoFile) {
    for (const bool existing : {false, true}) {
        const Scratch dir;
        const std::string path = dir / "report.json";
        if (existing) write_file(path, old_report);
        const Finished run = run_command(
            {fixture, {"--logfile", path, "pass::returns"}, {{"UNITCHECK_THREADS", "0"}}});
        EXPECT_EQ(run.status, 101);
        EXPECT_TRUE(has(run.err, "UNITCHECK_THREADS")) << run.err;
        EXPECT_EQ(dir.names(),
                  existing ? std::vector<std::string>{"report.json"} : std::vector<std::string>{});
        EXPECT_EQ(contents(path), existing ? old_report : "");
    }
    // The same in the process: a Logfile let go uncommitted.
    const Scratch dir;
    write_file(dir / "report.json", old_report);
    {
        auto logfile = Logfile::create(dir / "report.json", "test");
        ASSERT_TRUE(logfile.has_value()) << logfile.error();
        EXPECT_EQ(logfile->buffer()->sputn("partial", 7), 7);
        EXPECT_EQ(logfile->buffer()->pubsync(), 0);
    }
    EXPECT_EQ(contents(dir / "report.json"), old_report);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"report.json"});
}

struct Named {
    std::string what;
    std::vector<std::string> checks;
    std::string fixture_dir;  // empty: the report's directory
    int status;
    std::string counts;  // empty: the old report stays
    std::vector<std::string> names;
};

// Where a nameless file cannot be linked in (some file systems lack O_TMPFILE; here the
// process's /proc/PID/fd is hidden), the new file has a name beside the report while checks run,
// which no ending that can be caught leaves behind.
TEST(Logfile, ANamedNewFileIsLeftByNoEndingThatCanBeCaught) {
    if (geteuid() != 0) GTEST_SKIP() << "hiding /proc/PID/fd in a mount namespace needs root";
    const Scratch empty;
    const std::string start = R"(cd "$1" && shift 2 && exec "$0" "$@")";
    const auto run_in = [&](const Scratch& dir, bool hidden, const std::vector<std::string>& args,
                            const std::string& fixture_dir) {
        std::vector<std::string> command = {
            "--mount",   "--propagation",
            "private",   "/bin/sh",
            "-c",        hidden ? "mount --bind \"$2\" /proc/$$/fd && " + start : start,
            fixture,     dir.path(),
            empty.path()};
        command.insert(command.end(), args.begin(), args.end());
        return run_command({"/usr/bin/unshare", command,
                            with_leeway({{"UNITCHECK_FIXTURE_DIR",
                                          fixture_dir.empty() ? dir.path() : fixture_dir}})});
    };
    // While checks run, the new file has a name only where /proc/PID/fd is hidden.
    for (const bool hidden : {false, true}) {
        const Scratch dir;
        write_file(dir / "report.json", old_report);
        std::vector<std::string> args = json_logfile("report.json", {"process::lists_directory"});
        args.push_back("--nocapture");
        const Finished run = run_in(dir, hidden, args, "");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(has(run.out, "report.json."), hidden) << run.out;
        EXPECT_EQ(dir.names(), std::vector<std::string>{"report.json"});
    }
    const std::vector<Named> rows = {
        {"passing", {"pass::returns"}, "", 0, R"("passed":1,"failed":0)", {"report.json"}},
        {"a check's chdir and umask",
         {"process::chdir", "process::umask", "pass::returns"},
         "/",
         0,
         R"("passed":3,"failed":0)",
         {"report.json"}},
        {"a crash",
         {"pass::returns", "crash::abort"},
         "",
         101,
         R"("passed":1,"failed":1)",
         {"report.json"}},
        {"past the file size limit",
         {"process::file_size", "pass::prints"},
         "",
         101,
         "",
         {"report.json"}},
        {"a check closing descriptors",
         {"process::closes_descriptors", "pass::returns"},
         "",
         101,
         "",
         {"opened", "report.json"}},
    };
    for (const Named& row : rows) {
        SCOPED_TRACE(row.what);
        const Scratch dir;
        write_file(dir / "report.json", old_report);
        ASSERT_EQ(chmod((dir / "report.json").c_str(), 0640), 0);
        const ino_t inode = status_of(dir / "report.json").st_ino;
        const Finished run =
            run_in(dir, true, json_logfile("report.json", row.checks), row.fixture_dir);
        EXPECT_EQ(run.status, row.status) << run.err;
        if (row.counts.empty()) {
            expect_old_report(dir / "report.json", inode);
        } else {
            expect_whole_report(contents(dir / "report.json"), row.counts);
            EXPECT_EQ(status_of(dir / "report.json").st_mode & 07777, 0640u);
        }
        EXPECT_EQ(dir.names(), row.names);
    }
}

// A close(2) or a last write that fails as the report is committed (as on a network file
// system) fails the run and leaves the old report.
TEST(Logfile, AFailingCloseOrFinalWriteFailsTheRun) {
    if (const auto running = emulator())
        GTEST_SKIP() << "under the emulator " << *running
                     << ", whose own loader takes LD_PRELOAD too and says it cannot load it";
    for (const std::string failing : {"close", "summary"}) {
        SCOPED_TRACE(failing);
        const Scratch dir;
        const std::string path = dir / "report.json";
        write_file(path, old_report);
        const ino_t inode = status_of(path).st_ino;
        const Finished run = run_command({fixture, json_logfile(path, {"pass::returns"}),
                                          with_leeway({{"LD_PRELOAD", UNITCHECK_FAILING_IO},
                                                       {"UNITCHECK_FAIL", failing},
                                                       {"UNITCHECK_FAIL_DIR", dir.path()}})});
        EXPECT_EQ(run.status, 101);
        EXPECT_EQ(run.err,
                  program + ": could not write the report to " + path + ": Input/output error\n");
        expect_old_report(path, inode);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"report.json"});
    }
}

// As open(2) does: 40 links are followed, the 41st is refused (the kernel tells).
TEST(Logfile, FollowsFortyLinksAndRefusesTheFortyFirst) {
    for (const int links : {6, 40, 41}) {
        SCOPED_TRACE(std::to_string(links) + " links");
        const Scratch dir;
        for (int i = 0; i < links; ++i)
            std::filesystem::create_symlink(
                i + 1 < links ? "link" + std::to_string(i + 1) : "report.json",
                dir / ("link" + std::to_string(i)));
        struct stat status {};
        EXPECT_EQ(stat((dir / "link0").c_str(), &status), -1);
        EXPECT_EQ(errno, links <= 40 ? ENOENT : ELOOP);
        const Finished run = run_command({fixture, json_logfile(dir / "link0", {"pass::returns"})});
        if (links <= 40) {
            EXPECT_EQ(run.status, 0) << run.err;
            expect_whole_report(contents(dir / "report.json"), R"("passed":1)");
            EXPECT_TRUE(std::filesystem::is_symlink(dir / "link0"));
            EXPECT_EQ(dir.names().size(), std::size_t(links) + 1);
        } else {
            EXPECT_EQ(run.status, 101);
            EXPECT_EQ(run.err, program + ": could not follow the links of " + dir / "link0" +
                                   ": Too many levels of symbolic links\n");
            EXPECT_EQ(dir.names().size(), std::size_t(links));
        }
    }
}

// A thread's descriptor folder (/proc/PID/task/TID/fd, /proc/thread-self/fd) is the process's
// own: its descriptor is written through, at its offset, and never replaced.
TEST(Logfile, AThreadsDescriptorFolderIsTheProcesssOwn) {
    for (const std::string folder : {"/proc/$$/task/$$/fd/3", "/proc/thread-self/fd/3"}) {
        SCOPED_TRACE(folder);
        const Scratch dir;
        write_file(dir / "log", "earlier line\n");
        const ino_t inode = status_of(dir / "log").st_ino;
        const Finished run =
            shell("exec \"$0\" --format json --logfile " + folder + " pass::returns 3>>\"$1\"",
                  {dir / "log"});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string text = contents(dir / "log");
        ASSERT_TRUE(text.starts_with("earlier line\n")) << text;
        expect_whole_report(text.substr(13), R"("passed":1)");
        EXPECT_EQ(status_of(dir / "log").st_ino, inode);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"log"});
    }
}

// With standard error (and output) closed, nothing a check writes to those numbers goes into
// the report.
TEST(Logfile, TakesTheWholeReportWithStandardStreamsClosed) {
    for (const std::string closing : {"2>&-", "1>&- 2>&-"}) {
        SCOPED_TRACE(closing);
        const Scratch dir;
        const Finished run = shell(
            "exec \"$0\" --nocapture --format json --test-threads 1 "
            "--logfile \"$1\" process::writes_around pass::returns " +
                closing,
            {dir / "report.json"});
        EXPECT_EQ(run.status, 0);
        const std::string report = contents(dir / "report.json");
        expect_whole_report(report, R"("passed":2,"failed":0)");
        EXPECT_FALSE(has(report, "stray")) << report;
        EXPECT_EQ(dir.names(), std::vector<std::string>{"report.json"});
    }
}

// A named socket that nobody listens on any more refuses the connection, and the message says so.
TEST(Logfile, ASocketThatRefusesTheConnectionIsNamed) {
    const Scratch dir;
    const std::string path = dir / "socket";
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(listener);  // the socket's file stays, with no one behind it
    const Finished run = run_command({fixture, json_logfile(path, {"pass::returns"})});
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, program + ": could not open " + path + ": Connection refused\n");
    EXPECT_TRUE(S_ISSOCK(status_of(path).st_mode));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"socket"});
}

}  // namespace
}  // namespace unitcheck::testing
