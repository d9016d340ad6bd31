#include "faults/thread_exit.hpp"

#include <pthread.h>

#if defined(_LIBCPP_VERSION)
#include <dlfcn.h>
#include <threads.h>

#include <cstdlib>
#endif

namespace unitcheck {
namespace {

thread_local bool check_runs_here = false;

}  // namespace

CheckRunsHere::CheckRunsHere() noexcept {
    check_runs_here = true;
}

CheckRunsHere::~CheckRunsHere() {
    check_runs_here = false;
}

}  // namespace unitcheck

#if defined(_LIBCPP_VERSION)
// The static C library's own, where no next one can be looked up; null in a dynamic program.
extern "C" [[noreturn]] void __pthread_exit(void*) __attribute__((weak));

namespace unitcheck {
namespace {

using Exit = void (*)(void*);

// Its strong reference to __pthread_exit brings the C library's thread exit into a static link.
[[gnu::used]] const auto links_thread_exit = &thrd_exit;

Exit next_pthread_exit() noexcept {
    if (void* next = dlsym(RTLD_NEXT, "pthread_exit"); next != nullptr)
        return reinterpret_cast<Exit>(next);
    return &__pthread_exit;
}

}  // namespace
}  // namespace unitcheck

// noreturn, as <pthread.h> declares it.
extern "C" void pthread_exit(void* value) {
    if (unitcheck::check_runs_here) throw unitcheck::ThreadExited{};
    static const unitcheck::Exit next = unitcheck::next_pthread_exit();
    if (next == nullptr) std::abort();
    next(value);
    std::abort();  // the C library's never returns
}
#endif
