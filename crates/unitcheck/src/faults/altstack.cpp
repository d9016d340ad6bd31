#include "faults/altstack.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <threads.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>

#include "faults/spare_stacks.hpp"
#include "faults/thread_end.hpp"

namespace unitcheck {
namespace {

// The stack this thread made, freed when the thread has ended.
thread_local void* own_stack = nullptr;

void free_alternate_stack(void*) noexcept {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    give_back_stack(own_stack);
    own_stack = nullptr;
}

}  // namespace

bool ensure_alternate_stack() noexcept {
    if (own_stack != nullptr) return true;  // ours, from the thread's start: no call to ask
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return true;
    const std::size_t size = alternate_stack_size();
    void* memory = take_stack();
    if (memory == nullptr) return false;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
        give_back_stack(memory);
        return false;
    }
    own_stack = memory;
    // Without its end to free it, the stack stays: a thread's worth of memory, not a fault.
    (void)at_thread_end(&free_alternate_stack, nullptr);
    return true;
}

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Start {
    void* (*routine)(void*);
    void* argument;
};

void* start_with_alternate_stack(void* data) {
    const Start start = *std::unique_ptr<Start>(static_cast<Start*>(data));
    // A thread without one still runs; only a stack overflow on it goes unreported.
    (void)ensure_alternate_stack();
    return start.routine(start.argument);
}

}  // namespace
}  // namespace unitcheck

// The C library's own pthread_create where the program is linked statically: there our
// definition takes the place of its weak pthread_create, and no next one can be looked up. A
// dynamic C library does not export it, so the reference stays null there.
extern "C" int __pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

namespace unitcheck {
namespace {

// Its strong reference to __pthread_create brings the C library's thread creation into a static
// link, which the weak one above cannot: thrd_create is the C library's own and exported too.
[[gnu::used]] const auto links_thread_creation = &thrd_create;

// The one found next (the C library's, or a sanitizer's wrapper of it), else the static C
// library's own.
Create next_pthread_create() noexcept {
    if (void* next = dlsym(RTLD_NEXT, "pthread_create"); next != nullptr)
        return reinterpret_cast<Create>(next);
    return &__pthread_create;
}

}  // namespace
}  // namespace unitcheck

// Every thread the process starts through pthread_create (std::thread among them) starts in
// start_with_alternate_stack, dynamically or statically linked.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument) {
    static const unitcheck::Create next = unitcheck::next_pthread_create();
    if (next == nullptr) return EAGAIN;
    std::unique_ptr<unitcheck::Start> start(new (std::nothrow) unitcheck::Start{routine, argument});
    if (start == nullptr) return EAGAIN;
    const int made = next(thread, attributes, &unitcheck::start_with_alternate_stack, start.get());
    if (made == 0) (void)start.release();  // the new thread owns it
    return made;
}
