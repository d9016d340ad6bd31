#pragma once

// Watching the running checks of a run: a line on standard error for each check that has run
// for 60 s, and the end of the run when one runs past the time limit (--timeout).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "reports/ledger.hpp"

namespace unitcheck {

// For the harness's own tests: watchdogs made from now on warn `ns` sooner than after 60 s, so
// that a test of the warning need not wait that long.
void warn_sooner_for_tests(std::int64_t ns) noexcept;

class Watchdog {
  public:
    static constexpr std::int64_t warn_after_ns = 60'000'000'000;

    // `timeout_seconds`: the time limit of a check, none without one. Warnings go to `err`.
    Watchdog(const Ledger& ledger, std::optional<std::size_t> timeout_seconds, int err);

    // One look at the checks at `now_ns`: warns of those that crossed 60 s since the last look,
    // and tells the first one past the limit and when the next look is due.
    struct Look {
        std::optional<std::size_t> timed_out;
        std::int64_t next_ns;
    };
    Look look(std::int64_t now_ns);

  private:
    const Ledger& ledger_;
    std::optional<std::int64_t> limit_ns_;
    std::int64_t warn_ns_;
    int err_;
    std::vector<bool> warned_;
};

// Runs a Watchdog on a thread of its own while it lives; on a timeout it ends the run with the
// check failed ("timed out after S s"). Should the thread not start, it says so on standard
// error and the run goes on unwatched.
class WatchdogThread {
  public:
    WatchdogThread(const Ledger& ledger, std::optional<std::size_t> timeout_seconds);
    ~WatchdogThread();
    WatchdogThread(const WatchdogThread&) = delete;
    WatchdogThread& operator=(const WatchdogThread&) = delete;

  private:
    void watch(const Ledger& ledger, std::optional<std::size_t> timeout_seconds);

    std::mutex mutex_;
    std::condition_variable stop_asked_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace unitcheck
