#pragma once

// What a run has shown and what it has in hand, so that the report is whole however the run
// ends. Each check's event and the piece that the end shows of it are made ready as its body
// returns, on its own thread; the reporting thread writes the events as checks end, and the
// end. A run that must end at once (a crash, an exit, a timeout) writes the rest from a signal
// handler with the same formatter and write(2) alone: the events already made, the running
// checks as failed, the checks not started as not run, and the end. Every write of the reporting
// thread goes through a gate, which the ending closes and waits on, so that no event is cut.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reports/report.hpp"
#include "running/outcome.hpp"
#include "unitcheck/unitcheck.hpp"

namespace unitcheck {

// CLOCK_MONOTONIC in nanoseconds (steady_clock's clock); async-signal-safe.
std::int64_t monotonic_ns() noexcept;

// What ended a run: the message of the check that did it and of the others still running,
// each as it is and as the report's format writes it; that of the checks not started; and a
// line on why the run ended, for a report whose messages do not say (an interrupt).
struct Ending {
    std::string culprit, bystander;
    Text culprit_escaped, bystander_escaped, not_run;
    std::string note;
};

class Ledger {
  public:
    // `selected` stays alive and unchanged while the ledger lives; `start_ns` starts the run.
    Ledger(std::span<const Check> selected, Formatter formatter, std::size_t filtered_out,
           std::int64_t start_ns);

    // On the reporting thread: the start of the report, before any check starts.
    void begin(std::ostream& out);
    // On the check's thread: its body starts at `now_ns`; its body has returned with `outcome`,
    // whose texts the ledger takes; its thread has ended. Once the run is ending, a check no
    // longer starts: the call waits for the end of the process.
    void starting(std::size_t i, std::int64_t now_ns) noexcept;
    void render(std::size_t i, Outcome& outcome);
    void ended(std::size_t i) noexcept;
    // On the reporting thread: shows check i (an ignored one too), rendering it first from
    // `outcome` unless its thread did; then, after the last, the end of the report. Once the
    // run is ending at once, each waits for the end of the process instead.
    void show(std::size_t i, Outcome& outcome, std::ostream& out);
    void end(std::ostream& out, std::int64_t now_ns);

    // The run is ending at once: no check starts any more, the reporting thread's write in
    // flight is waited for and no other begins, and what each check is becomes final.
    // Async-signal-safe; one thread only, the one that then calls write_ending.
    void stop() noexcept;

    std::size_t size() const noexcept { return selected_.size(); }
    std::string_view name(std::size_t i) const noexcept { return selected_[i].name; }
    // When check i's body started, while it runs.
    std::optional<std::int64_t> running_since(std::size_t i) const noexcept;

    // The messages of an ending, escaped for this report's format.
    Ending prepare(std::string_view culprit, std::string_view bystander,
                   std::string_view not_run = "the run ended before the check started",
                   std::string_view note = {}) const;

    // After stop: writes `check NAME MESSAGE` to `err` for each running check, then to `out`
    // the rest of the report: the events not yet shown, the running checks as failed (check
    // `culprit` with the culprit's message, the others with the bystanders'), the checks not
    // started as not run, and the end. Once `hurry` is set, the report stops at the end of the
    // line being written, and after a write that fails nothing more is written: its errno is
    // returned, 0 when every write went through. Async-signal-safe.
    int write_ending(int out, int err, std::size_t culprit, const Ending& ending,
                     std::int64_t now_ns, const std::atomic<bool>* hurry = nullptr) const noexcept;

  private:
    enum State : std::uint8_t { Waiting, Running, Ended, Reported, Stopped, NotRun };
    struct Slot {
        std::atomic<std::uint8_t> state{Waiting};
        std::atomic<bool> rendered{false};
        std::int64_t start_ns = 0;  // set before Running
        Kind kind = Kind::Passed;   // these three set before rendered
        std::string event, kept;
    };
    class Shown;
    void publish(std::ostream& out) noexcept;
    void enter() noexcept;
    void leave() noexcept;

    std::span<const Check> selected_;
    Formatter formatter_;
    std::size_t filtered_out_;
    std::int64_t start_ns_;
    std::vector<std::string> names_;  // as the format writes them
    std::unique_ptr<Slot[]> slots_;
    std::size_t column_ = 0;  // terse marks on the last line shown
    bool done_ = false;       // the end is out
    std::atomic<pid_t> writer_{0};
    enum Stage : std::uint8_t { Open, Frozen };
    std::atomic<std::uint8_t> stage_{Open};
};

}  // namespace unitcheck
