#pragma once

// What every function of the C API does around its C++ call: refuse the buffers no caller can
// really have, catch what building a message throws, and hand a failure's message over.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "c_message.hpp"
#include "quarlin/quarlin.h"
#include "quarlin/relocation.hpp"

namespace quarlin::detail {

// The messages that refuse one kind of buffer a C caller hands in, by the first rule it breaks.
struct Refusals {
    std::string_view null;                // NULL with a nonzero length: there are no bytes to use
    std::string_view bytes_overflow;      // the length in bytes does not fit size_t
    std::string_view above_ptrdiff_max;   // no object is larger: pointer differences must fit
    std::string_view past_address_space;  // the last byte would lie past the highest address
};

inline constexpr Refusals image_refusals = {"null image with nonzero size", "",
                                            "image size above PTRDIFF_MAX",
                                            "image ends past the end of the address space"};
inline constexpr Refusals list_refusals = {
    "null list with nonzero count", "list count too large: its bytes overflow size_t",
    "list bytes above PTRDIFF_MAX", "list ends past the end of the address space"};
inline constexpr Refusals bytes_refusals = {"null bytes with nonzero count", "",
                                            "bytes count above PTRDIFF_MAX",
                                            "bytes end past the end of the address space"};
inline constexpr Refusals failed_refusals = {
    "null failed with nonzero capacity", "failed capacity too large: its bytes overflow size_t",
    "failed bytes above PTRDIFF_MAX", "failed ends past the end of the address space"};

// A buffer as C passes it: a start and a length in elements of `element_size` bytes.
struct CBuffer {
    const void* data;
    std::size_t length;
    std::size_t element_size;
    const Refusals& refusals;
};

inline CBuffer image_buffer(const void* data, std::size_t size) noexcept {
    return {data, size, 1, image_refusals};
}
inline CBuffer list_buffer(const quarlin_relocation* data, std::size_t count) noexcept {
    return {data, count, sizeof(quarlin_relocation), list_refusals};
}
inline CBuffer bytes_buffer(const void* data, std::size_t count) noexcept {
    return {data, count, 1, bytes_refusals};
}
inline CBuffer failed_buffer(const std::size_t* data, std::size_t capacity) noexcept {
    return {data, capacity, sizeof(std::size_t), failed_refusals};
}

// Whether two buffers that can each be one share a byte; empty ones share none. The addresses are
// compared as integers, since the two need not lie in one array.
inline bool share_bytes(const CBuffer& a, const CBuffer& b) noexcept {
    const auto a_start = reinterpret_cast<std::uintptr_t>(a.data);
    const auto b_start = reinterpret_cast<std::uintptr_t>(b.data);
    const std::size_t a_bytes = a.length * a.element_size, b_bytes = b.length * b.element_size;
    return a_bytes != 0 && b_bytes != 0 && a_start < b_start + b_bytes &&
           b_start < a_start + a_bytes;
}

// Why no real buffer can be this one, or empty when one can: a NULL buffer of length 0 is an
// empty one. Decided from the numbers alone, so nothing is read from a buffer that is refused.
inline std::string_view refusal(const CBuffer& buffer) noexcept {
    if (buffer.data == nullptr) return buffer.length == 0 ? "" : buffer.refusals.null;
    if (buffer.length > SIZE_MAX / buffer.element_size) return buffer.refusals.bytes_overflow;
    const std::size_t bytes = buffer.length * buffer.element_size;
    if (bytes > std::size_t{PTRDIFF_MAX}) return buffer.refusals.above_ptrdiff_max;
    if (reinterpret_cast<std::uintptr_t>(buffer.data) > UINTPTR_MAX - bytes)
        return buffer.refusals.past_address_space;
    return {};
}

// The first refusal among `buffers`, in their order, or empty.
inline std::string_view refusal(std::initializer_list<CBuffer> buffers) noexcept {
    for (const CBuffer& buffer : buffers)
        if (const std::string_view why = refusal(buffer); !why.empty()) return why;
    return {};
}

inline constexpr std::string_view null_result = "null result pointer";

[[gnu::cold]] inline int fail(quarlin_error* error, std::string_view message) noexcept {
    if (error != nullptr) copy_message(message, error->message);
    return 1;
}

// Fails the call with the first refusal among `buffers`, and says so; false when there is none.
inline bool refused(quarlin_error* error, std::initializer_list<CBuffer> buffers) noexcept {
    const std::string_view why = refusal(buffers);
    return !why.empty() && fail(error, why) != 0;
}

// Runs `call`, which returns 0 or fail(...). Only building a message can throw: the library
// allocates nowhere else.
template <class Call>
int guarded(quarlin_error* error, Call&& call) noexcept {
    try {
        return call();
    } catch (...) {
        return fail(error, "out of memory");
    }
}

inline int deliver(const Result<void>& result, quarlin_error* error) {
    return result ? 0 : fail(error, result.error().message());
}

template <class T, class Out>
int deliver(const Result<T>& result, Out* out, quarlin_error* error) {
    if (!result) return fail(error, result.error().message());
    *out = *result;
    return 0;
}

}  // namespace quarlin::detail
