#include "isolation/processes.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator.hpp"

namespace unitcheck {
namespace {

std::size_t open_descriptors() {
    const std::filesystem::directory_iterator fds("/proc/self/fd");
    return std::size_t(std::distance(begin(fds), end(fds)));
}

// True when this process has no child left, running or unreaped.
bool no_children() {
    int status = 0;
    return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Job i runs `scripts[i]` with sh, which finds its channel's number in $1.
Spawn shell(const std::vector<std::string>& scripts) {
    return Spawn{
        .program = "/bin/sh",
        .arguments =
            [scripts](std::size_t job, int channel) {
                return std::vector<std::string>{"sh", "-c", scripts.at(job), "sh",
                                                std::to_string(channel)};
            },
        .capture = true,
        .timeout = std::nullopt,
    };
}

std::map<std::size_t, Ended> run_all(std::size_t limit, const Spawn& spawn, std::size_t count) {
    std::map<std::size_t, Ended> ended;
    run_processes(count, limit, spawn, [&](std::size_t job, Ended&& how) {
        EXPECT_FALSE(ended.contains(job));
        ended[job] = std::move(how);
    });
    return ended;
}

TEST(Processes, EachEndingIsToldApart) {
    const std::size_t fds = open_descriptors();
    Spawn spawn = shell({"exit 7", "kill -SEGV $$", "exec sleep 60", "printf ok >&$1", "true"});
    spawn.timeout = std::chrono::seconds(1);
    const auto ended = run_all(2, spawn, 5);
    ASSERT_EQ(ended.size(), 5u);
    EXPECT_EQ(ended.at(0).how, Ended::How::Exited);
    EXPECT_EQ(ended.at(0).code, 7);
    EXPECT_EQ(ended.at(1).how, Ended::How::Signalled);
    EXPECT_EQ(ended.at(1).code, SIGSEGV);
    EXPECT_EQ(ended.at(2).how, Ended::How::TimedOut);
    EXPECT_EQ(ended.at(3).how, Ended::How::Exited);
    EXPECT_EQ(ended.at(3).channel, "ok");
    EXPECT_EQ(ended.at(4).channel, "");
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_TRUE(no_children());

    if (const auto running = unitcheck::testing::emulator())
        GTEST_SKIP() << "under the emulator " << *running
                     << ", which runs posix_spawn's child as a fork: a program that cannot be "
                        "started exits 127 there instead of failing the spawn";
    spawn.program = "/nonexistent/program";
    const auto not_started = run_all(1, spawn, 2);
    for (const auto& [job, how] : not_started) {
        EXPECT_EQ(how.how, Ended::How::NotStarted);
        EXPECT_EQ(how.code, ENOENT);
    }
    EXPECT_EQ(not_started.size(), 2u);
}

TEST(Processes, ManyChildrenWritingALotAreDrainedTogether) {
    // Each writes far more than a pipe holds to both outputs before its channel; read one pipe
    // at a time, they would block each other for good.
    const std::string script =
        "head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2; printf done >&$1; "
        "head -c 200000 /dev/zero";
    const auto ended = run_all(3, shell(std::vector<std::string>(8, script)), 8);
    ASSERT_EQ(ended.size(), 8u);
    for (const auto& [job, how] : ended) {
        EXPECT_EQ(how.how, Ended::How::Exited) << job;
        EXPECT_EQ(how.output.size(), 1'500'000u) << job;
        EXPECT_EQ(how.channel, "done") << job;
    }
}

// A spawner that refuses, as the system does at its limits of descriptors, processes and memory,
// while two children live: the others wait for one to end and none is lost.
TEST(Processes, ChildrenThatCannotBeMadeNowWaitForOthersToEnd) {
    for (const int error : {EAGAIN, EMFILE, ENFILE, ENOMEM}) {
        SCOPED_TRACE(error);
        std::size_t alive = 0;
        std::size_t most = 0;
        std::size_t refused = 0;
        Spawn spawn = shell(std::vector<std::string>(12, "printf ok >&$1"));
        spawn.spawner = [&](pid_t* pid, const char* path, const posix_spawn_file_actions_t* files,
                            const posix_spawnattr_t* attributes, char* const* argv,
                            char* const* envp) {
            if (alive == 2) {
                ++refused;
                return error;
            }
            most = std::max(most, ++alive);
            return posix_spawn(pid, path, files, attributes, argv, envp);
        };
        std::map<std::size_t, Ended> ended;
        run_processes(12, 8, spawn, [&](std::size_t job, Ended&& how) {
            --alive;
            ended[job] = std::move(how);
        });
        ASSERT_EQ(ended.size(), 12u);
        for (const auto& [job, how] : ended) {
            EXPECT_EQ(how.how, Ended::How::Exited) << job;
            EXPECT_EQ(how.channel, "ok") << job;
        }
        EXPECT_EQ(most, 2u);
        EXPECT_GT(refused, 0u);
    }
}

struct Shortage {
    int error;
    std::size_t refusals;       // before the spawner starts children
    std::size_t tries;          // of the spawner in all
    std::vector<bool> started;  // of each of the three jobs
};

// With no child running to wait for, a refusal for want of resources is tried again after
// pauses: a brief one costs no job; a lasting one costs the first job the whole bound, each
// later job one try, and each ends with the error; another error ends its job at once.
TEST(Processes, AShortageWithNothingRunningIsWaitedOut) {
    const std::size_t always = std::size_t(-1);
    const std::vector<Shortage> cases = {
        {EAGAIN, 4, 7, {true, true, true}},
        {EMFILE, 2, 5, {true, true, true}},
        {ENOMEM, 1, 4, {true, true, true}},
        {EPERM, 1, 3, {false, true, true}},
        // 1 + 2 + 4 + 4 + 4 + 4 + 1 ms of pauses: eight tries of the first job.
        {EAGAIN, always, 10, {false, false, false}},
    };
    for (const Shortage& c : cases) {
        SCOPED_TRACE(std::to_string(c.error) + " " + std::to_string(c.refusals));
        std::size_t tries = 0;
        Spawn spawn = shell(std::vector<std::string>(3, "printf ok >&$1"));
        spawn.patience = {.first_pause = std::chrono::milliseconds(1),
                          .longest_pause = std::chrono::milliseconds(4),
                          .bound = std::chrono::milliseconds(20)};
        spawn.spawner = [&](pid_t* pid, const char* path, const posix_spawn_file_actions_t* files,
                            const posix_spawnattr_t* attributes, char* const* argv,
                            char* const* envp) {
            if (tries++ < c.refusals) return c.error;
            return posix_spawn(pid, path, files, attributes, argv, envp);
        };
        const auto ended = run_all(1, spawn, 3);
        ASSERT_EQ(ended.size(), 3u);
        EXPECT_EQ(tries, c.tries);
        for (const auto& [job, how] : ended) {
            EXPECT_EQ(how.how, c.started[job] ? Ended::How::Exited : Ended::How::NotStarted) << job;
            EXPECT_EQ(how.code, c.started[job] ? 0 : c.error) << job;
            EXPECT_EQ(how.channel, c.started[job] ? "ok" : "") << job;
        }
    }
}

TEST(Processes, OutputIsLeftThroughWhenNotCaptured) {
    Spawn spawn = shell({"printf held >&$1; exec 1>&-; exec 2>&-"});
    spawn.capture = false;
    const auto ended = run_all(1, spawn, 1);
    EXPECT_EQ(ended.at(0).output, "");
    EXPECT_EQ(ended.at(0).channel, "held");
}

TEST(Processes, ADescendantHoldingThePipesDoesNotHoldTheRun) {
    // The background job keeps the output pipe open past its parent's exit; what it writes then
    // is not waited for.
    const auto ended = run_all(1, shell({"(sleep 5; echo late) & echo early"}), 1);
    EXPECT_EQ(ended.at(0).how, Ended::How::Exited);
    EXPECT_EQ(ended.at(0).output, "early\n");
}

TEST(Processes, AThrowingCallbackLeavesNoChildRunning) {
    const std::size_t fds = open_descriptors();
    const Spawn spawn = shell({"exit 0", "exec sleep 60", "exec sleep 60", "exec sleep 60"});
    EXPECT_THROW(run_processes(4, 3, spawn,
                               [](std::size_t, Ended&&) { throw std::runtime_error("report"); }),
                 std::runtime_error);
    EXPECT_TRUE(no_children());
    EXPECT_EQ(open_descriptors(), fds);
}

}  // namespace
}  // namespace unitcheck
