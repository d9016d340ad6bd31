#pragma once

// Runs jobs 0..count-1 each on a std::thread of its own, started in order, at most `threads` at
// a time; with 1 thread a job starts only after the one before has finished.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace unitcheck {

// `job(i)` runs on the job's own thread and must not throw; `finished(i)` runs on the calling
// thread as each job ends, in the order they end. When starting a thread fails, the pool waits
// for the running jobs, then rethrows.
void run_pool(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& job,
              const std::function<void(std::size_t)>& finished);

// The longest prefix of `name` (up to a NUL) that the OS keeps as a thread name: 15 bytes,
// cut before a UTF-8 continuation byte so that no character is split.
std::string_view os_thread_name(std::string_view name);

// Names the calling thread `os_thread_name(name)`.
void name_this_thread(std::string_view name);

}  // namespace unitcheck
