#pragma once

// A pool of child processes: job i runs a program of its own, at most `limit` at a time. What a
// child writes to standard output and error, and to a private channel pipe, is collected; a child
// that outlives its time is killed. All of it happens on the calling thread, and every child is
// reaped and every descriptor closed before `run_processes` returns or throws.

#include <spawn.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "running/retry.hpp"

namespace unitcheck {

// How one child ended and what it wrote.
struct Ended {
    enum class How : std::uint8_t { Exited, Signalled, TimedOut, NotStarted };
    How how = How::Exited;
    int code = 0;         // exit status, signal number, or errno when not started
    std::string output;   // standard output and error as written, when held back
    std::string channel;  // what the child wrote to its channel
    double seconds = 0;   // from start to end
};

struct Spawn {
    std::string program;  // a path, run without a shell
    // argv (argv[0] included) of job `job`, told the descriptor its channel has in the child.
    std::function<std::vector<std::string>(std::size_t job, int channel)> arguments;
    bool capture = true;  // false: children write to this process's standard output and error
    std::optional<std::chrono::seconds> timeout;
    // posix_spawn, or one that refuses as the system does at its limits.
    std::function<int(pid_t*, const char*, const posix_spawn_file_actions_t*,
                      const posix_spawnattr_t*, char* const*, char* const*)>
        spawner = posix_spawn;
    Patience patience = {};  // how long a start refused with no child running is tried again
};

// Runs jobs 0..count-1, started in order; `finished(i, ended)` runs on the calling thread as
// each child ends, in the order they end. A child that cannot be made for want of descriptors,
// processes or memory waits for a running one to end and is tried again; with none running it is
// tried again after pauses within `spawn.patience`, and past that ends NotStarted, as does one
// whose program cannot be run. `started(i)`, when given, runs as
// child i starts. Should `finished` throw, the running children are killed and reaped before the
// exception leaves.
void run_processes(std::size_t count, std::size_t limit, const Spawn& spawn,
                   const std::function<void(std::size_t, Ended&&)>& finished,
                   const std::function<void(std::size_t)>& started = {});

}  // namespace unitcheck
