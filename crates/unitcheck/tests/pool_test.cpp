#include "running/pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace unitcheck {
namespace {

using namespace std::chrono_literals;

// What jobs and callbacks did, in the order they did it.
class Events {
  public:
    // Jobs add from pool threads while callbacks add from the caller, so the list is locked.
    void add(std::string event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns a copy, made under the lock, so the caller can compare it without holding the lock.
    std::vector<std::string> all() {
        const std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// Passed where threads are expected to start: a refusal then fails the test with its reason.
void never_unstarted(std::size_t i, std::string_view why) {
    ADD_FAILURE() << "job " << i << " not started: " << why;
}

TEST(Pool, OneThreadRunsJobsOneAfterAnotherInOrder) {
    Events events;
    run_pool(
        3, 1,
        [&](std::size_t i) {
            events.add("start " + std::to_string(i));
            events.add("end " + std::to_string(i));
        },
        [&](std::size_t i) { events.add("finished " + std::to_string(i)); }, never_unstarted);
    // "finished 0" comes before "start 1": with one thread, a job is reported before the next one
    // starts.
    const std::vector<std::string> expected = {"start 0", "end 0", "finished 0",
                                               "start 1", "end 1", "finished 1",
                                               "start 2", "end 2", "finished 2"};
    EXPECT_EQ(events.all(), expected);
}

TEST(Pool, NoJobsCallsNothing) {
    std::atomic<int> calls = 0;
    // Either callback would raise the count, so 0 shows that neither was called.
    run_pool(
        0, 4, [&](std::size_t) { ++calls; }, [&](std::size_t) { ++calls; }, never_unstarted);
    EXPECT_EQ(calls, 0);
}

TEST(Pool, NeverRunsMoreJobsAtOnceThanThreads) {
    for (const std::size_t threads : {1u, 2u, 3u}) {
        std::atomic<std::size_t> running = 0;
        std::atomic<std::size_t> most = 0;
        // A plain vector is enough, because the finished callback runs on the calling thread.
        std::vector<int> finished(12, 0);
        run_pool(
            finished.size(), threads,
            [&](std::size_t) {
                const std::size_t now = ++running;
                std::size_t seen = most;
                // Raises the shared maximum without a lock. A failed exchange reloads seen: if
                // this job saw 1 and wants to store 2 but another has stored 3 meanwhile, seen
                // becomes 3 and the loop ends.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(1ms);  // gives the others a chance to overlap
                --running;
            },
            [&](std::size_t i) { ++finished[i]; }, never_unstarted);
        EXPECT_LE(most, threads);
        // Each of the 12 jobs was reported exactly once.
        EXPECT_EQ(finished, std::vector<int>(12, 1)) << threads << " threads";
    }
}

// Each of two jobs waits (bounded) until the other has arrived: only parallel jobs both meet.
TEST(Pool, TwoThreadsRunTwoJobsAtTheSameTime) {
    std::mutex mutex;
    std::condition_variable arrived;
    int here = 0;
    std::array<bool, 2> met{};
    run_pool(
        2, 2,
        [&](std::size_t i) {
            std::unique_lock lock(mutex);
            ++here;
            arrived.notify_all();
            // Waiting releases the lock, which lets the other job in to raise here to 2. The
            // result is false if the time runs out first.
            met[i] = arrived.wait_for(lock, 60s, [&] { return here == 2; });
        },
        [](std::size_t) {}, never_unstarted);
    // Both are needed. If the jobs ran one after another, the first would time out, but the second
    // would find here at 2 at once and meet nobody.
    EXPECT_TRUE(met[0]);
    EXPECT_TRUE(met[1]);
}

// Job 0 ends only after job 1 has been reported, so the report order is 1, 0.
TEST(Pool, ReportsInFinishingOrderOnTheCallingThread) {
    std::mutex mutex;
    std::condition_variable changed;
    bool one_reported = false;
    std::vector<std::size_t> order;
    bool on_caller = true;
    const auto caller = std::this_thread::get_id();
    run_pool(
        2, 2,
        [&](std::size_t i) {
            // Job 1 returns at once, so it can end while job 0 is held.
            if (i != 0) return;
            std::unique_lock lock(mutex);
            changed.wait_for(lock, 60s, [&] { return one_reported; });
        },
        [&](std::size_t i) {
            on_caller = on_caller && std::this_thread::get_id() == caller;
            order.push_back(i);
            const std::lock_guard lock(mutex);
            // Stays true when job 0 is reported later. The lock is for job 0, which reads the flag
            // on its own thread.
            one_reported = one_reported || i == 1;
            changed.notify_all();
        },
        never_unstarted);
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 0}));
    EXPECT_TRUE(on_caller);
}

TEST(Pool, WaitsForRunningJobsBeforeRethrowing) {
    std::atomic<int> ran = 0;
    // The jobs refer to ran in this frame, so the pool has to join its threads before the
    // exception leaves it.
    EXPECT_THROW(
        run_pool(
            4, 2, [&](std::size_t) { ++ran; },
            [](std::size_t) { throw std::runtime_error("report failed"); }, never_unstarted),
        std::runtime_error);
    // The first report throws, so one job has surely run; how many more did depends on timing.
    EXPECT_GE(ran, 1);  // and no std::terminate from a joinable thread
}

// Starts real threads, but refuses (as the system would) while `limit` of them exist, or
// always when `limit` is 0.
class LimitedStarter {
  public:
    explicit LimitedStarter(std::size_t limit) : limit_(limit) {}
    std::thread operator()(std::function<void()> body) {
        // The pool sees the same exception type that std::thread throws when the system refuses a
        // thread.
        if (limit_ == 0 || alive_ >= limit_)
            throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
        // Counted before the thread exists. Otherwise a quick body could lower the count first and
        // wrap it below zero.
        ++alive_;
        ++started_;
        return std::thread([this, body = std::move(body)] {
            body();
            // Once the pool has joined a thread, its place is free, so a new attempt to start one
            // can succeed.
            --alive_;  // before the thread can be joined
        });
    }
    std::size_t started() const { return started_; }

  private:
    std::size_t limit_;
    // Lowered on the started threads and read by the starter, hence atomic.
    std::atomic<std::size_t> alive_ = 0;
    std::size_t started_ = 0;
};

// Patience short enough that a lasting refusal costs a test little.
constexpr Patience brief{.first_pause = 1ms, .longest_pause = 4ms, .bound = 20ms};

struct Limit {
    std::size_t jobs;
    std::size_t threads;
    std::size_t limit;
};

// However many threads are asked for, every job runs or is refused once, and is reported once.
TEST(Pool, ThreadsThatCannotStartWaitForRunningJobsOrFailTheirJob) {
    const std::vector<Limit> cases = {
        {50, 1000, 2}, {50, std::numeric_limits<std::size_t>::max(), 3}, {20, 4, 1}, {5, 3, 0},
        {1, 1, 0},
    };
    for (const Limit& c : cases) {
        SCOPED_TRACE(std::to_string(c.jobs) + " jobs, limit " + std::to_string(c.limit));
        LimitedStarter starter(c.limit);
        std::vector<std::atomic<int>> ran(c.jobs);
        std::vector<int> finished(c.jobs, 0);
        std::vector<std::string> refused(c.jobs);
        run_pool(
            c.jobs, c.threads, [&](std::size_t i) { ++ran[i]; },
            [&](std::size_t i) { ++finished[i]; },
            [&](std::size_t i, std::string_view why) { refused[i] = why; }, std::ref(starter),
            brief);
        EXPECT_EQ(finished, std::vector<int>(c.jobs, 1));
        for (std::size_t i = 0; i < c.jobs; ++i) {
            EXPECT_EQ(ran[i], c.limit > 0 ? 1 : 0) << i;
            EXPECT_EQ(refused[i].find("thread limit") != std::string::npos, c.limit == 0) << i;
        }
        EXPECT_EQ(starter.started(), c.limit > 0 ? c.jobs : 0);
    }
}

// The tries of each job; jobs are tried in order, so the one tried is the first not settled
// (started, or given up).
struct Tries {
    std::vector<int> of_job = std::vector<int>(3, 0);
    std::size_t settled = 0;
};

// Refuses the first `refusals` starts by calling `refuse` (which throws), then starts threads.
struct FlakyStarter {
    std::size_t refusals;
    std::function<void()> refuse;
    Tries& tries;
    std::thread operator()(std::function<void()> body) {
        ++tries.of_job.at(tries.settled);
        if (refusals > 0) {
            --refusals;
            refuse();
        }
        ++tries.settled;
        return std::thread(std::move(body));
    }
};

struct Shortage {
    std::string what;
    std::size_t refusals;
    std::function<void()> refuse;
    std::vector<int> tries;     // of each of the three jobs
    std::vector<bool> refused;  // which ended not started
};

// With nothing running, a refusal for want of resources is tried again after pauses: a brief
// one costs no job; a lasting one costs the first job the whole bound and each later job one
// try (until a start goes through); another error fails its job at once.
TEST(Pool, AShortageWithNothingRunningIsWaitedOut) {
    const auto system = [](int error) {
        return [error] { throw std::system_error(error, std::generic_category(), "refused"); };
    };
    const std::size_t always = std::numeric_limits<std::size_t>::max();
    const std::vector<Shortage> cases = {
        {"EAGAIN", 5, system(EAGAIN), {6, 1, 1}, {false, false, false}},
        {"ENOMEM", 3, system(ENOMEM), {4, 1, 1}, {false, false, false}},
        {"bad_alloc", 2, [] { throw std::bad_alloc(); }, {3, 1, 1}, {false, false, false}},
        {"EINVAL", 1, system(EINVAL), {1, 1, 1}, {true, false, false}},
        // 1 + 2 + 4 + 4 + 4 + 4 + 1 ms of pauses: seven tries, then an eighth that gives up.
        {"lasting", always, system(EAGAIN), {8, 1, 1}, {true, true, true}},
    };
    for (const Shortage& c : cases) {
        SCOPED_TRACE(c.what);
        Tries tries;
        std::vector<bool> refused(3, false);
        std::vector<int> ran(3, 0);
        run_pool(
            3, 1, [&](std::size_t i) { ++ran[i]; }, [](std::size_t) {},
            [&](std::size_t i, std::string_view) {
                refused[i] = true;
                ++tries.settled;
            },
            FlakyStarter{c.refusals, c.refuse, tries}, brief);
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(tries.of_job, c.tries);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(ran[i], refused[i] ? 0 : 1) << i;
    }
}

// A job may end its own thread; the pool still learns that it has ended.
TEST(Pool, AJobThatEndsItsThreadIsReported) {
    std::vector<int> finished(3, 0);
    run_pool(
        3, 2,
        [](std::size_t i) {
            // The job never returns from this call, so a pool that noted the end only after a
            // normal return would miss job 1.
            if (i == 1) pthread_exit(nullptr);
        },
        [&](std::size_t i) { ++finished[i]; }, never_unstarted);
    EXPECT_EQ(finished, std::vector<int>(3, 1));
}

// Holds its thread at its end until `release`, or 10 s (that a failing test ends too).
struct WaitsAtThreadExit {
    std::atomic<bool>& release;
    ~WaitsAtThreadExit() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!release && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
};

// A job whose thread hangs after the job has returned (in a thread_local's destructor) has not
// ended: the jobs that end meanwhile are reported first; it is, once its thread has ended.
TEST(Pool, AThreadThatHangsAtItsEndHoldsBackNoOther) {
    for (const bool exits : {false, true}) {
        std::atomic<bool> release = false;
        Events events;
        run_pool(
            4, 2,
            [&](std::size_t i) {
                // Leaves before the thread_local is reached, so it is created, and later
                // destroyed, on job 0's thread alone.
                if (i != 0) return;
                thread_local const WaitsAtThreadExit wait{release};
                if (exits) pthread_exit(nullptr);
            },
            [&](std::size_t i) {
                events.add("finished " + std::to_string(i));
                // Job 0 keeps one of the two threads, so jobs 1, 2 and 3 take turns on the other.
                // Reporting job 3 frees job 0, which makes the order certain. A pool that waited
                // for job 0 first would get past it after 10 s and fail on the order.
                if (i == 3) release = true;
            },
            never_unstarted);
        const std::vector<std::string> expected = {"finished 1", "finished 2", "finished 3",
                                                   "finished 0"};
        EXPECT_EQ(events.all(), expected) << (exits ? "pthread_exit" : "return");
    }
}

struct Naming {
    std::string_view name;
    std::string_view kept;
};

TEST(ThreadName, KeepsFifteenBytesWithoutSplittingACharacter) {
    // Linux allows 15 bytes and a closing zero. "naming::" is 8 bytes and each two-byte character
    // adds 2, so four of them make 16; cutting at 15 would split the last, and 14 bytes are kept.
    // The four-byte character after 13 digits would be split as well, so it goes entirely. A zero
    // byte inside the name ends it.
    const std::vector<Naming> cases = {
        {"", ""},
        {"short", "short"},
        {"exactly_15_byte", "exactly_15_byte"},
        {"sixteen_bytes_xx", "sixteen_bytes_x"},
        {"tests::run_relocation_is_image_relative", "tests::run_relo"},
        {"naming::\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", "naming::\xc3\xa4\xc3\xa4\xc3\xa4"},
        {"naming::\xc3\xa4\xc3\xa4\xc3\xa4x\xc3\xa4", "naming::\xc3\xa4\xc3\xa4\xc3\xa4x"},
        {"1234567890123\xf0\x9f\x98\x80", "1234567890123"},
        {std::string_view("nul\0after", 9), "nul"},
    };
    for (const Naming& c : cases) EXPECT_EQ(os_thread_name(c.name), c.kept) << c.name;
}

TEST(ThreadName, NamesTheCallingThread) {
    std::array<char, 64> name{};
    int got = -1;
    // Uses a thread of its own so that the test runner's thread keeps its name. The join comes
    // before got and name are read.
    std::thread([&] {
        name_this_thread("tests::run_relocation_is_image_relative");
        got = pthread_getname_np(pthread_self(), name.data(), name.size());
    }).join();
    ASSERT_EQ(got, 0);
    EXPECT_STREQ(name.data(), "tests::run_relo");
}

}  // namespace
}  // namespace unitcheck
