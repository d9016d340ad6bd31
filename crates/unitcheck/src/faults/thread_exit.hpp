#pragma once

// A check that ends its thread (pthread_exit) fails and the run goes on, under either C++ runtime.
// libstdc++ passes the thread's forced unwind on from catch (...); libc++abi cannot (it rethrows
// it as an ordinary exception, which nothing catches, and the process ends), so there the
// harness's pthread_exit throws ThreadExited on a thread whose check is running instead.

#include <exception>

namespace unitcheck {

struct ThreadExited {};

// While one lives on a thread, pthread_exit there throws ThreadExited where the runtime needs it.
class CheckRunsHere {
  public:
    CheckRunsHere() noexcept;
    ~CheckRunsHere();
    CheckRunsHere(const CheckRunsHere&) = delete;
    CheckRunsHere& operator=(const CheckRunsHere&) = delete;
};

// Inside catch (...): whether what was caught is no C++ exception, i.e. the thread's forced
// unwind, which must be passed on (throw;).
inline bool caught_thread_unwind() noexcept {
    return std::current_exception() == nullptr;
}

}  // namespace unitcheck
