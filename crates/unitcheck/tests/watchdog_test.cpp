/*
 * Checks when a watchdog warns of a slow check, when it reports one as timed out and when it asks
 * to look again. The tests tell a ledger which checks start and end, pass `look` a time, and
 * compare its answer and, in the first two, the text that reached a pipe. Nothing sleeps: times
 * are given outright or are the real clock plus an offset.
 */
#include "running/watchdog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault.hpp"
#include "pipe.hpp"
#include "reports/ledger.hpp"

namespace unitcheck {
namespace {

// Nanoseconds in a second: times here are in nanoseconds, while a Watchdog's limit is in whole
// seconds.
constexpr std::int64_t s = 1'000'000'000;

constexpr std::array checks{check("slow::first", nullptr), check("slow::second", nullptr),
                            check("slow::third", nullptr)};

struct Step {
    std::int64_t now;
    std::string warnings;
    std::optional<std::size_t> timed_out;
    std::int64_t next;
};

// Times are made up: the watchdog only sees the times the ledger and `look` are given.
TEST(Watchdog, WarnsOnceAtSixtySecondsAndTimesOutAtTheLimit) {
    for (const std::optional<std::size_t> limit : {std::optional<std::size_t>(), {100}}) {
        SCOPED_TRACE(limit ? "limit 100 s" : "no limit");
        Ledger ledger(checks, Formatter(Format::Pretty, false, "suite"), 0, 0);
        testing::Pipe warnings;
        Watchdog dog(ledger, limit, warnings.write_end());
        ledger.starting(0, 0);
        ledger.starting(1, 30 * s);
        const std::string first = "check slow::first has been running for over 60 seconds\n";
        const std::string second = "check slow::second has been running for over 60 seconds\n";
        const std::optional<std::size_t> at_limit =
            limit ? std::optional<std::size_t>(0) : std::nullopt;
        // The next look is due a second on, or sooner if a warning or the limit comes first: at
        // 59.5 s the first check's 60 s mark beats 60.5 s. The second check started at 30 s, so
        // its warning comes at 90 s.
        const std::vector<Step> steps = {
            {0, "", std::nullopt, 1 * s},
            {59 * s + 500'000'000, "", std::nullopt, 60 * s},
            {60 * s, first, std::nullopt, 61 * s},
            {61 * s, "", std::nullopt, 62 * s},
            {90 * s, second, std::nullopt, 91 * s},
            {99 * s + 999'999'999, "", std::nullopt, limit ? 100 * s : 100 * s + 999'999'999},
            {100 * s, "", at_limit, limit ? 100 * s : 101 * s},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.now);
            const Watchdog::Look look = dog.look(step.now);
            EXPECT_EQ(warnings.read_all(), step.warnings);
            EXPECT_EQ(look.timed_out, step.timed_out);
            EXPECT_EQ(look.next_ns, step.next);
        }
        ledger.ended(0);
        const Watchdog::Look later = dog.look(200 * s);
        EXPECT_EQ(later.timed_out, limit ? std::optional<std::size_t>(1) : std::nullopt);
        ledger.ended(1);
        // Started at 200 s, the third check has run exactly 100 s at the look below, which already
        // counts as timed out.
        ledger.starting(2, 200 * s);
        EXPECT_EQ(dog.look(300 * s).timed_out,
                  limit ? std::optional<std::size_t>(2) : std::nullopt);
        EXPECT_EQ(warnings.read_all(), "check slow::third has been running for over 60 seconds\n");
    }
}

// Looks at the checks from a thread_local's destructor, where a check's thread may hang after
// the check has returned.
struct LooksAtThreadExit {
    Watchdog& dog;
    std::optional<std::size_t>& timed_out;
    ~LooksAtThreadExit() { timed_out = dog.look(monotonic_ns() + 101 * s).timed_out; }
};

// A check's time runs until its thread has ended: it is warned of and times out while its
// thread_local objects are destroyed, and no longer once the thread has ended.
TEST(Watchdog, WatchesACheckUntilItsThreadHasEnded) {
    Ledger ledger(checks, Formatter(Format::Pretty, false, "suite"), 0, 0);
    testing::Pipe warnings;
    Watchdog dog(ledger, 100, warnings.write_end());
    std::optional<std::size_t> timed_out;
    std::thread([&] {
        const CheckThread on(ledger, 1);
        // `on` is destroyed as the lambda returns and `look` only later, as the thread ends, so
        // this look comes after the check's own scope is over.
        thread_local const LooksAtThreadExit look{dog, timed_out};
    }).join();
    EXPECT_EQ(timed_out, std::optional<std::size_t>(1));
    EXPECT_EQ(warnings.read_all(), "check slow::second has been running for over 60 seconds\n");
    EXPECT_EQ(dog.look(monotonic_ns() + 200 * s).timed_out, std::nullopt);
}

TEST(Watchdog, ALimitPastTheClocksRangeIsNoLimit) {
    Ledger ledger(checks, Formatter(Format::Pretty, false, "suite"), 0, 0);
    // Counted in nanoseconds this limit overflows 64 bits; wrapped, it would be -1 s, a deadline
    // already past at 59 s.
    Watchdog dog(ledger, std::size_t(-1), STDERR_FILENO);
    ledger.starting(0, 0);
    const Watchdog::Look look = dog.look(59 * s);
    EXPECT_EQ(look.timed_out, std::nullopt);
    EXPECT_EQ(look.next_ns, 60 * s);
}

}  // namespace
}  // namespace unitcheck
