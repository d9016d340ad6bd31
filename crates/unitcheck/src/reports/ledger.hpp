#pragma once

// What a run has done so far, kept as ready bytes so that a run that must end at once (a crash,
// an exit, a timeout) can still write its report with write(2) alone, from a signal handler.
// The calls that record come from the check threads and the reporting thread; the ones that
// read are async-signal-safe.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_line/options.hpp"
#include "running/outcome.hpp"
#include "unitcheck/unitcheck.hpp"

namespace unitcheck {

// CLOCK_MONOTONIC in nanoseconds (steady_clock's clock); async-signal-safe.
std::int64_t monotonic_ns() noexcept;

// What ended a run: the message of the check that did it and of the others still running,
// each as it is and as the report's format writes it.
struct Ending {
    std::string culprit, bystander;
    std::string culprit_escaped, bystander_escaped;
};

class Ledger {
  public:
    // `selected` stays alive and unchanged while the ledger lives; `start_ns` starts the run.
    Ledger(std::span<const Check> selected, Format format, bool colour, std::string_view suite,
           std::size_t filtered_out, std::int64_t start_ns, bool show_output = false);

    // On the check's thread: its body starts at `now_ns`; its body has ended. Once the run is
    // ending, a check no longer starts: the call waits for the end of the process.
    void starting(std::size_t i, std::int64_t now_ns) noexcept;
    void ended(std::size_t i) noexcept;
    // On the reporting thread, just before the report shows the check's outcome (an ignored
    // check's too). Once the
    // ending report is being written, waits for the end of the process instead.
    void finished(std::size_t i, const Outcome& outcome);

    // The run is ending: no check starts any more; waits up to `wait_ns` for the reporting
    // thread to show the checks whose bodies have ended, then stops it. Async-signal-safe.
    void settle(std::int64_t wait_ns) noexcept;

    std::size_t size() const noexcept { return selected_.size(); }
    std::string_view name(std::size_t i) const noexcept { return selected_[i].name; }
    // When check i's body started, while it runs.
    std::optional<std::int64_t> running_since(std::size_t i) const noexcept;

    // The messages of an ending, escaped for this report's format.
    Ending prepare(std::string_view culprit, std::string_view bystander) const;

    // Writes `check NAME MESSAGE` to `err` for each running check, then to `out` the rest of
    // the report: the running checks as failed (check `culprit` with the culprit's message, the
    // others with the bystanders'), the failures so far and the summary. Async-signal-safe.
    void write_ending(int out, int err, std::size_t culprit, const Ending& ending,
                      std::int64_t now_ns) const noexcept;

  private:
    enum State : std::uint8_t { Waiting, Running, Ended, Reported };
    struct Slot {
        std::atomic<std::uint8_t> state{Waiting};
        std::int64_t start_ns = 0;  // set before Running
        Verdict verdict = Verdict::Passed;
        std::string piece;  // set before Reported: a failure block, or a JUnit testcase
    };
    struct Counts {
        std::size_t passed = 0, unmet = 0, threw = 0, ignored = 0, interrupted = 0, reported = 0;
    };
    Counts count() const noexcept;
    bool interrupted(std::size_t i) const noexcept;

    std::span<const Check> selected_;
    Format format_;
    std::size_t filtered_out_;
    bool show_output_;
    std::int64_t start_ns_;
    std::vector<std::string> names_;  // as the format writes them
    std::string suite_;               // escaped for an attribute
    std::string failed_word_;         // "FAILED" (pretty) or "F" (terse), coloured or not
    std::string summary_word_;        // "FAILED", coloured or not
    std::unique_ptr<Slot[]> slots_;
    enum Stage : std::uint8_t { Open, Closing, Frozen };
    std::atomic<std::uint8_t> stage_{Open};
};

}  // namespace unitcheck
