/*
 * A background thread looks at the ledger's running checks, then sleeps on a condition variable
 * until the next deadline, for about a second at most, or until the destructor asks it to stop.
 * Each look writes the warnings that are due and picks out a check past the limit, for which the
 * loop ends the run. The thread uses the ledger by reference, so the ledger must outlive the
 * WatchdogThread, whose destructor joins it.
 */
#include "running/watchdog.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <system_error>

#include "faults/fault.hpp"
#include "reports/whole_write.hpp"

namespace unitcheck {
namespace {

constexpr std::int64_t ns_per_second = 1'000'000'000;
constexpr std::int64_t longest_sleep_ns = ns_per_second;  // a check that starts is seen soon

std::atomic<std::int64_t> warning_sooner_ns{0};

// At the limit of processes the run goes on unwatched, as checks whose threads or processes
// cannot start are reported failed rather than lost.
[[gnu::cold]] void unwatched(const std::system_error& error) {
    // The system's words, not the C++ library's, which differ between libraries.
    const std::string line = "unitcheck: the watchdog could not be started (" +
                             error.code().message() +
                             "): no check is watched for 60 s or --timeout\n";
    (void)write_all(STDERR_FILENO, line);
}

}  // namespace

void warn_sooner_for_tests(std::int64_t ns) noexcept {
    warning_sooner_ns.store(std::clamp<std::int64_t>(ns, 0, Watchdog::warn_after_ns));
}

// A limit of 9223372036 s or more leaves limit_ns_ empty, so the conversion to nanoseconds cannot
// overflow.
Watchdog::Watchdog(const Ledger& ledger, std::optional<std::size_t> timeout_seconds, int err)
    : ledger_(ledger),
      warn_ns_(warn_after_ns - warning_sooner_ns.load()),
      err_(err),
      warned_(ledger.size(), false) {
    // Limits past what the clock can hold are no limit.
    if (timeout_seconds &&
        *timeout_seconds < std::size_t(std::numeric_limits<std::int64_t>::max() / ns_per_second))
        limit_ns_ = std::int64_t(*timeout_seconds) * ns_per_second;
}

Watchdog::Look Watchdog::look(std::int64_t now_ns) {
    Look look{std::nullopt, now_ns + longest_sleep_ns};
    for (std::size_t i = 0; i < ledger_.size(); ++i) {
        const std::optional<std::int64_t> since = ledger_.running_since(i);
        if (!since) continue;
        const std::int64_t ran = now_ns - *since;
        // The lowest index wins when several are past the limit; the scan goes on so that the
        // others still get their warnings.
        if (limit_ns_ && ran >= *limit_ns_ && !look.timed_out) look.timed_out = i;
        // Under a limit of 5 s, a check that has run for 4.8 s makes the next look due in 0.2 s
        // instead of 1 s.
        if (limit_ns_) look.next_ns = std::min(look.next_ns, *since + *limit_ns_);
        if (warned_[i]) continue;
        if (ran < warn_ns_) {
            look.next_ns = std::min(look.next_ns, *since + warn_ns_);
            continue;
        }
        // Marked before the write, so a check is warned of once even if the write fails.
        warned_[i] = true;
        const std::string line =
            "check " + std::string(ledger_.name(i)) + " has been running for over 60 seconds\n";
        (void)write_all(err_, line);
    }
    return look;
}

WatchdogThread::WatchdogThread(const Ledger& ledger, std::optional<std::size_t> timeout_seconds) {
    try {
        thread_ = std::thread([this, &ledger, timeout_seconds] { watch(ledger, timeout_seconds); });
    } catch (const std::system_error& error) {
        unwatched(error);
    }
}

WatchdogThread::~WatchdogThread() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex, so the change cannot fall between the watcher's test of stop_ and
        // its wait, where the notification would be lost.
        stop_ = true;
    }
    stop_asked_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void WatchdogThread::watch(const Ledger& ledger, std::optional<std::size_t> timeout_seconds) {
    Watchdog dog(ledger, timeout_seconds, STDERR_FILENO);
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const Watchdog::Look look = dog.look(monotonic_ns());
        if (look.timed_out) {
            const std::string message =
                "timed out after " + std::to_string(*timeout_seconds) + " s";
            end_run(
                *look.timed_out,
                ledger.prepare(message, "did not finish: the run ended when a check " + message));
        }
        // The clock is read again because the look itself takes time; a deadline already past
        // gives a wait of zero.
        const auto wait =
            std::chrono::nanoseconds(std::max<std::int64_t>(look.next_ns - monotonic_ns(), 0));
        // The wait releases the mutex, which is held during a look, so the destructor can set
        // stop_ only between looks.
        stop_asked_.wait_for(lock, wait, [&] { return stop_; });
    }
}

}  // namespace unitcheck
