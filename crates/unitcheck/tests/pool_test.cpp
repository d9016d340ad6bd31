#include "pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace unitcheck {
namespace {

using namespace std::chrono_literals;

// What jobs and callbacks did, in the order they did it.
class Events {
  public:
    void add(std::string event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> all() {
        const std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

TEST(Pool, OneThreadRunsJobsOneAfterAnotherInOrder) {
    Events events;
    run_pool(
        3, 1,
        [&](std::size_t i) {
            events.add("start " + std::to_string(i));
            events.add("end " + std::to_string(i));
        },
        [&](std::size_t i) { events.add("finished " + std::to_string(i)); });
    const std::vector<std::string> expected = {"start 0", "end 0", "finished 0",
                                               "start 1", "end 1", "finished 1",
                                               "start 2", "end 2", "finished 2"};
    EXPECT_EQ(events.all(), expected);
}

TEST(Pool, NoJobsCallsNothing) {
    std::atomic<int> calls = 0;
    run_pool(
        0, 4, [&](std::size_t) { ++calls; }, [&](std::size_t) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(Pool, NeverRunsMoreJobsAtOnceThanThreads) {
    for (const std::size_t threads : {1u, 2u, 3u}) {
        std::atomic<std::size_t> running = 0;
        std::atomic<std::size_t> most = 0;
        std::vector<int> finished(12, 0);
        run_pool(
            finished.size(), threads,
            [&](std::size_t) {
                const std::size_t now = ++running;
                std::size_t seen = most;
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(1ms);  // gives the others a chance to overlap
                --running;
            },
            [&](std::size_t i) { ++finished[i]; });
        EXPECT_LE(most, threads);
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
            met[i] = arrived.wait_for(lock, 60s, [&] { return here == 2; });
        },
        [](std::size_t) {});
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
            if (i != 0) return;
            std::unique_lock lock(mutex);
            changed.wait_for(lock, 60s, [&] { return one_reported; });
        },
        [&](std::size_t i) {
            on_caller = on_caller && std::this_thread::get_id() == caller;
            order.push_back(i);
            const std::lock_guard lock(mutex);
            one_reported = one_reported || i == 1;
            changed.notify_all();
        });
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 0}));
    EXPECT_TRUE(on_caller);
}

TEST(Pool, WaitsForRunningJobsBeforeRethrowing) {
    std::atomic<int> ran = 0;
    EXPECT_THROW(run_pool(
                     4, 2, [&](std::size_t) { ++ran; },
                     [](std::size_t) { throw std::runtime_error("report failed"); }),
                 std::runtime_error);
    EXPECT_GE(ran, 1);  // and no std::terminate from a joinable thread
}

struct Naming {
    std::string_view name;
    std::string_view kept;
};

TEST(ThreadName, KeepsFifteenBytesWithoutSplittingACharacter) {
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
    std::thread([&] {
        name_this_thread("tests::run_relocation_is_image_relative");
        got = pthread_getname_np(pthread_self(), name.data(), name.size());
    }).join();
    ASSERT_EQ(got, 0);
    EXPECT_STREQ(name.data(), "tests::run_relo");
}

}  // namespace
}  // namespace unitcheck
