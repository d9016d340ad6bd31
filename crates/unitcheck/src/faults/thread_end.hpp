#pragma once

// Work to do when a thread ends, after all else the thread does.

namespace unitcheck {

// Runs `action(context)` as the calling thread ends, after the destructors of its thread_local
// objects, also when it ends by pthread_exit (but not when the process exits). The last
// registered runs first. False, registering nothing, when the thread has 8 already or the system
// has no pthread key left.
bool at_thread_end(void (*action)(void*), void* context) noexcept;

}  // namespace unitcheck
