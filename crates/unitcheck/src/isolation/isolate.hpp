#pragma once

// Isolation (--isolate): every check runs in a process of its own, this very program started
// again as `PROGRAM --unitcheck-isolated-child FD RUNNER INDEX NAME` for the check at INDEX of
// the list whose name is NAME (its bytes in hexadecimal). The child runs that one check and sends
// its outcome on descriptor FD, a pipe that only the runner reads, so that nothing a check prints
// can pass for an outcome. From before the program's main, the child dies with the runner
// (process RUNNER). A child never isolates again.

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

// Runs `selected` in child processes, at most `limit` at a time; `positions[i]` is where
// `selected[i]` lies in the whole list, by which (with its name) the child finds it. `started(i)`
// runs as check i's process starts; `outcomes[i]` is set before `finished(i)` runs, as each ends.
void run_isolated(std::span<const Check> selected, std::span<const std::size_t> positions,
                  std::size_t limit, const Isolation& isolation, std::span<Outcome> outcomes,
                  const std::function<void(std::size_t)>& started,
                  const std::function<void(std::size_t)>& finished);

// With `args` (the command line without argv[0]) in the child's form: runs that one check with
// `run_check`, sends its outcome and ends the process with status 0. A check the list does not
// hold (the list changed since the runner read it) is not run: its outcome says so. Returns 101
// when the form names no channel or is malformed, and ends the process at once with 101 when the
// runner is gone; returns nothing for any other command line.
std::optional<int> run_child(std::span<const Check> checks, std::span<const std::string_view> args,
                             const std::function<Outcome(const Check&)>& run_check);

// The check of `checks` that a child is asked for: the one at `index` when it has that name,
// else the only one of that name; none when there is no such check or several and none at
// `index`.
const Check* find_check(std::span<const Check> checks, std::size_t index, std::string_view name);

// The message a child sends: a letter for the verdict, then the failure message.
std::string encode_outcome(const Outcome& outcome);

// What the runner makes of an ended child: the outcome it sent when it then exited with status
// 0, else a failure that says how the process ended.
Outcome outcome_of(Ended&& ended, std::optional<std::chrono::seconds> timeout);

}  // namespace unitcheck
