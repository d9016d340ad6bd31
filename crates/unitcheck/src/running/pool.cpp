#include "running/pool.hpp"

#include "faults/thread_end.hpp"

#include <pthread.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace unitcheck {

namespace {

// Tells the pool that a job's thread has ended.
struct EndSignal {
    std::mutex& mutex;
    std::condition_variable& changed;
    std::vector<std::size_t>& ended;
    std::size_t index;

    static void send(void* context) {
        const auto& signal = *static_cast<const EndSignal*>(context);
        {
            const std::lock_guard lock(signal.mutex);
            signal.ended.push_back(signal.index);
        }
        signal.changed.notify_one();
    }
};

// The errno value behind a refused start, ENOMEM for an allocation.
int start_error(const std::exception& error) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return system->code().value();
    return dynamic_cast<const std::bad_alloc*>(&error) != nullptr ? ENOMEM : 0;
}

}  // namespace

std::thread start_thread(std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error& error) {
        // Worded by the system alone: libc++ puts "thread constructor failed: " before it.
        throw std::system_error(error.code());
    }
}

void run_pool(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& job,
              const std::function<void(std::size_t)>& finished,
              const std::function<void(std::size_t, std::string_view)>& not_started,
              const ThreadStarter& start, const Patience& patience) {
    if (threads == 0) threads = 1;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> ended;  // guarded by mutex: jobs whose thread has ended
    std::vector<std::thread> workers(count);
    std::vector<EndSignal> signals;
    signals.reserve(count);
    for (std::size_t i = 0; i < count; ++i) signals.push_back({mutex, changed, ended, i});
    std::size_t started = 0;
    std::size_t running = 0;
    std::size_t reported = 0;
    std::size_t running_sum = 0;  // of the running jobs' indices: with one running, its index
    std::vector<std::size_t> done;
    StartRetry retry(patience);
    try {
        while (reported < count) {
            // Joining before starting the next keeps "at most `threads`" true of live threads.
            while (started < count && running < threads) {
                const std::size_t index = started;
                try {
                    workers[index] = start([&, index] {
                        // At the thread's very end; at the job's end when that cannot be had.
                        EndSignal* const signal = &signals[index];
                        const bool at_end = at_thread_end(&EndSignal::send, signal);
                        const struct Fallback {
                            EndSignal* signal;
                            ~Fallback() {
                                if (signal != nullptr) EndSignal::send(signal);
                            }
                        } fallback{at_end ? nullptr : signal};
                        job(index);
                    });
                } catch (const std::exception& error) {
                    if (running > 0) break;  // try again once a running job has ended
                    if (short_of_resources(start_error(error)) && retry.pause_before_retry())
                        continue;
                    ++started;
                    ++reported;
                    not_started(index, error.what());
                    finished(index);
                    continue;
                }
                retry.started();
                ++started;
                ++running;
                running_sum += index;
            }
            if (running == 0) continue;
            done.clear();
            if (running == 1 && (started == count || running == threads)) {
                // Nothing else can start or end meanwhile: waiting for the thread's exit alone
                // saves waking on its end signal first (a trivial check cost a sixth more so).
                workers[running_sum].join();
                const std::lock_guard lock(mutex);
                ended.clear();  // its signal, sent before it exited
                done.push_back(running_sum);
            } else {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !ended.empty(); });
                done.swap(ended);
            }
            for (const std::size_t index : done) {
                if (workers[index].joinable()) workers[index].join();
                --running;
                running_sum -= index;
                ++reported;
                finished(index);
            }
        }
    } catch (...) {
        for (std::thread& worker : workers)
            if (worker.joinable()) worker.join();
        throw;
    }
}

std::string_view os_thread_name(std::string_view name) {
    constexpr std::size_t kept = 15;  // Linux keeps 16 bytes including the terminating NUL
    name = name.substr(0, name.find('\0'));
    if (name.size() <= kept) return name;
    std::size_t cut = kept;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

void name_this_thread(std::string_view name) {
    std::array<char, 16> text{};
    const std::string_view kept = os_thread_name(name);
    kept.copy(text.data(), kept.size());
    // A name the OS refuses only costs the label in debuggers; the check runs all the same.
    (void)pthread_setname_np(pthread_self(), text.data());
}

}  // namespace unitcheck
