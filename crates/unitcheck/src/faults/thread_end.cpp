#include "faults/thread_end.hpp"

#include <pthread.h>

#include <array>
#include <cstddef>
#include <optional>

namespace unitcheck {
namespace {

// The actions of at_thread_end, run by a pthread key's destructor: at the thread's end only
// (exit runs the C++ thread_local destructors of its thread, not these), after the destructors
// of all the thread's thread_local objects.
struct Action {
    void (*run)(void*);
    void* context;
};
struct ThreadEnd {
    std::array<Action, 8> actions;
    std::size_t count;
};
thread_local ThreadEnd thread_end{};

void run_thread_end(void* data) {
    auto& end = *static_cast<ThreadEnd*>(data);
    while (end.count > 0) {
        const Action action = end.actions[--end.count];
        action.run(action.context);
    }
}

// The key whose destructor runs them; nullopt when the system has no key left.
std::optional<pthread_key_t> thread_end_key() noexcept {
    static const std::optional<pthread_key_t> key = []() -> std::optional<pthread_key_t> {
        pthread_key_t made{};
        if (pthread_key_create(&made, run_thread_end) != 0) return std::nullopt;
        return made;
    }();
    return key;
}

}  // namespace

bool at_thread_end(void (*action)(void*), void* context) noexcept {
    const std::optional<pthread_key_t> key = thread_end_key();
    if (!key || thread_end.count == thread_end.actions.size()) return false;
    if (pthread_getspecific(*key) == nullptr && pthread_setspecific(*key, &thread_end) != 0)
        return false;
    thread_end.actions[thread_end.count++] = {action, context};
    return true;
}

}  // namespace unitcheck
