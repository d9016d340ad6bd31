#pragma once

// Runs jobs 0..count-1 each on a std::thread of its own, started in order, at most `threads` at
// a time; with 1 thread a job starts only after the one before has finished.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "running/retry.hpp"

namespace unitcheck {

// Starts a thread running `body`; throws (std::system_error, std::bad_alloc) when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;
std::thread start_thread(std::function<void()> body);

// `job(i)` runs on the job's own thread and must not throw, though it may end the thread
// (pthread_exit); `finished(i)` runs on the calling thread as each job's thread ends (its
// thread_local objects destroyed too), in the order they end, so that a thread that never ends
// holds back no other job's report. Ended threads are joined at once, so at most `threads` exist.
// When a thread cannot be started, the pool waits for a running job to end and tries again; with
// none running, a refusal for want of resources (EAGAIN, ENOMEM) is tried again after pauses
// within `patience`; past it, or for another error, it calls `not_started(i, why)` and
// `finished(i)`, and goes on. When a callback throws, the pool waits for the running jobs, then
// rethrows.
void run_pool(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& job,
              const std::function<void(std::size_t)>& finished,
              const std::function<void(std::size_t, std::string_view)>& not_started,
              const ThreadStarter& start = start_thread, const Patience& patience = {});

// The longest prefix of `name` (up to a NUL) that the OS keeps as a thread name: 15 bytes,
// cut before a UTF-8 continuation byte so that no character is split.
std::string_view os_thread_name(std::string_view name);

// Names the calling thread `os_thread_name(name)`.
void name_this_thread(std::string_view name);

}  // namespace unitcheck
