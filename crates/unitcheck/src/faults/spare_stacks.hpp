#pragma once

// Alternate signal stacks kept for reuse: the stack a thread gives back at its end serves the
// next thread, so that a thread per check costs no mmap and munmap (munmap's flush of the other
// processors' address caches is most of it). Process-wide, like the pthread_create wrapper that
// uses it; lock-free, so that a process forked while another thread held a stack can still
// take one.

#include <cstddef>

namespace unitcheck {

// The size of every alternate stack the harness makes.
std::size_t alternate_stack_size() noexcept;

// A kept stack, or a new mapping; nullptr when there is no memory for one.
void* take_stack() noexcept;

// Keeps `stack` (from take_stack) for the next thread, or unmaps it when enough are kept.
void give_back_stack(void* stack) noexcept;

}  // namespace unitcheck
