#pragma once

// Isolation (--isolate): every check runs in a process of its own, this very program started
// again as `PROGRAM --unitcheck-isolated-child FD INDEX` for check INDEX of the list. The child
// runs that one check and sends its outcome on descriptor FD, a pipe that only the runner reads,
// so that nothing a check prints can pass for an outcome. A child never isolates again.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "isolation/processes.hpp"
#include "running/outcome.hpp"
#include "unitcheck/unitcheck.hpp"

namespace unitcheck {

struct Isolation {
    std::string argv0;  // the children's argv[0]
    bool capture = true;
    std::optional<std::chrono::seconds> timeout;
};

// Runs `selected` (elements of `checks`, by which the child finds its check) in child processes,
// at most `limit` at a time. `started(i)` runs as check i's process starts; `outcomes[i]` is set
// before `finished(i)` runs, as each ends.
void run_isolated(std::span<const Check> checks, std::span<const Check> selected, std::size_t limit,
                  const Isolation& isolation, std::span<Outcome> outcomes,
                  const std::function<void(std::size_t)>& started,
                  const std::function<void(std::size_t)>& finished);

// With `args` (the command line without argv[0]) in the child's form: runs that one check with
// `run_check`, sends its outcome and ends the process with status 0; returns 101 when the form
// names no check or no channel. Returns nothing for any other command line.
std::optional<int> run_child(std::span<const Check> checks, std::span<const std::string_view> args,
                             const std::function<Outcome(const Check&)>& run_check);

// The message a child sends: a letter for the verdict, then the failure message.
std::string encode_outcome(const Outcome& outcome);

// What the runner makes of an ended child: the outcome it sent when it then exited with status
// 0, else a failure that says how the process ended.
Outcome outcome_of(Ended&& ended, std::optional<std::chrono::seconds> timeout);

}  // namespace unitcheck
