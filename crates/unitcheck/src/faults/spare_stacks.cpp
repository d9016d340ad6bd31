/*
 * Hands stacks from ending threads to starting ones through a fixed array of atomic slots, falling
 * back to mmap when a take finds none and to munmap when a give-back finds no room.
 */
#include "faults/spare_stacks.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>

namespace unitcheck {
namespace {

// Enough for the threads of a run that end together; a slot holds one stack or none.
std::array<std::atomic<void*>, 32> spare{};

}  // namespace

std::size_t alternate_stack_size() noexcept {
    const long minimum = sysconf(_SC_SIGSTKSZ);
    return std::size_t(minimum > 0 ? minimum : SIGSTKSZ) + 64 * 1024;
}

void* take_stack() noexcept {
    for (std::atomic<void*>& slot : spare) {
        if (slot.load(std::memory_order_relaxed) == nullptr) continue;
        // Another thread may have emptied the slot since the load; the exchange then returns null
        // and the search goes on.
        if (void* stack = slot.exchange(nullptr, std::memory_order_acquire)) return stack;
    }
    void* memory = mmap(nullptr, alternate_stack_size(), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void give_back_stack(void* stack) noexcept {
    for (std::atomic<void*>& slot : spare) {
        // Reset for each slot, since a failed exchange overwrites it with the stack found there.
        void* empty = nullptr;
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(empty, stack, std::memory_order_release))
            return;
    }
    munmap(stack, alternate_stack_size());
}

}  // namespace unitcheck
