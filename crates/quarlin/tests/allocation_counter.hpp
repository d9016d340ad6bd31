#pragma once

// Replaces the global operator new of the one program that includes this header (include it in
// one file only), counting every allocation and the bytes asked for, so that a test or a benchmark
// can tell whether a call allocated, and how much.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace quarlin::testing {
inline std::atomic<std::size_t> allocations{0};
inline std::atomic<std::size_t> allocated_bytes{0};
// While set, every allocation fails as when memory has run out.
inline std::atomic<bool> out_of_memory{false};
}  // namespace quarlin::testing

// Out of line too: GCC pairs an inlined new's malloc with the sized delete below, and warns.
[[gnu::noinline]] void* operator new(std::size_t size) {
    quarlin::testing::allocations.fetch_add(1, std::memory_order_relaxed);
    quarlin::testing::allocated_bytes.fetch_add(size, std::memory_order_relaxed);
    if (quarlin::testing::out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The array forms too: a sanitizer's runtime replaces them apart from the plain ones.
void* operator new[](std::size_t size) {
    return operator new(size);
}
// Out of line, so that GCC does not pair an inlined free with a visible new and warn.
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
