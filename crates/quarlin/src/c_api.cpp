// The C API: each function checks the pointers C hands it, calls the C++ function and turns a
// failure into the caller's quarlin_error.

#include "quarlin/quarlin.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "c_message.hpp"
#include "quarlin/quarlin.hpp"

namespace {

// The list is read in place as quarlin::Relocation, so the two must agree member by member.
using quarlin::Relocation;
// Standard layout is what makes the offsetof comparisons below well defined for Relocation.
static_assert(std::is_standard_layout_v<Relocation> && std::is_trivially_copyable_v<Relocation>);
// Equal sizes give both arrays the same stride: trailing padding on one side alone would put every
// entry after the first at the wrong address.
static_assert(sizeof(quarlin_relocation) == sizeof(Relocation));
static_assert(alignof(quarlin_relocation) == alignof(Relocation));
static_assert(offsetof(quarlin_relocation, offset) == offsetof(Relocation, offset));
static_assert(offsetof(quarlin_relocation, type) == offsetof(Relocation, type));
static_assert(offsetof(quarlin_relocation, value) == offsetof(Relocation, value));
// Size and offsets can agree while a member differs in signedness or kind, so the types are
// compared too.
static_assert(std::is_same_v<decltype(quarlin_relocation::offset), decltype(Relocation::offset)>);
static_assert(std::is_same_v<decltype(quarlin_relocation::type), decltype(Relocation::type)>);
static_assert(std::is_same_v<decltype(quarlin_relocation::value), decltype(Relocation::value)>);
// quarlin_align passes 64-bit values to align, which takes machine words.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));

constexpr std::string_view null_image = "null image with nonzero size";
constexpr std::string_view null_list = "null list with nonzero count";
constexpr std::string_view null_bytes = "null bytes with nonzero count";
constexpr std::string_view null_result = "null result pointer";

[[gnu::cold]] int fail(quarlin_error* error, std::string_view message) noexcept {
    if (error != nullptr) quarlin::detail::copy_message(message, error->message);
    return 1;
}

// A NULL buffer is an empty one; with a nonzero size it has no bytes to give.
bool missing(const void* data, std::size_t size) noexcept {
    return data == nullptr && size != 0;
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

int deliver(const quarlin::Result<void>& result, quarlin_error* error) {
    return result ? 0 : fail(error, result.error().message());
}

template <class T, class Out>
int deliver(const quarlin::Result<T>& result, Out* out, quarlin_error* error) {
    if (!result) return fail(error, result.error().message());
    *out = *result;
    return 0;
}

}  // namespace

extern "C" {

int quarlin_apply_relocation(uint8_t* image, size_t size, size_t offset, uint32_t type,
                             uint64_t value, uint32_t image_base, quarlin_error* error) noexcept {
    if (missing(image, size)) return fail(error, null_image);
    return guarded(error, [&] {
        return deliver(quarlin::apply_relocation({image, size}, offset, type, value, image_base),
                       error);
    });
}

int quarlin_apply_relocations(uint8_t* image, size_t size, const quarlin_relocation* list,
                              size_t count, uint32_t image_base, size_t* failed_index,
                              quarlin_error* error) noexcept {
    if (missing(image, size)) return fail(error, null_image);
    if (missing(list, count)) return fail(error, null_list);
    const std::span relocations(reinterpret_cast<const Relocation*>(list), count);
    return guarded(error, [&] {
        auto applied = quarlin::apply_relocations({image, size}, relocations, image_base);
        if (applied) return 0;
        if (failed_index != nullptr) *failed_index = applied.error().index;
        return fail(error, applied.error().error.message());
    });
}

int quarlin_read_field(const uint8_t* image, size_t size, size_t offset, uint32_t type,
                       uint32_t image_base, uint64_t* value, quarlin_error* error) noexcept {
    if (missing(image, size)) return fail(error, null_image);
    if (value == nullptr) return fail(error, null_result);
    return guarded(error, [&] {
        return deliver(quarlin::read_field({image, size}, offset, type, image_base), value, error);
    });
}

int quarlin_read_u32(const uint8_t* image, size_t size, size_t offset, uint32_t* value,
                     quarlin_error* error) noexcept {
    if (missing(image, size)) return fail(error, null_image);
    if (value == nullptr) return fail(error, null_result);
    return guarded(error, [&] {
        return deliver(quarlin::read_u32({image, size}, offset), value, error);
    });
}

int quarlin_write(uint8_t* image, size_t size, size_t offset, const uint8_t* bytes, size_t count,
                  quarlin_error* error) noexcept {
    if (missing(image, size)) return fail(error, null_image);
    if (missing(bytes, count)) return fail(error, null_bytes);
    return guarded(error, [&] {
        return deliver(quarlin::write({image, size}, offset, {bytes, count}), error);
    });
}

int quarlin_align(uint64_t value, uint64_t alignment, uint64_t* result,
                  quarlin_error* error) noexcept {
    // No buffer comes in here, so the result pointer is the only argument tested before the call;
    // `value` and `alignment` are left to quarlin::align.
    if (result == nullptr) return fail(error, null_result);
    return guarded(error, [&] { return deliver(quarlin::align(value, alignment), result, error); });
}

int quarlin_align_address(uint32_t address, uint64_t alignment, uint32_t* result,
                          quarlin_error* error) noexcept {
    if (result == nullptr) return fail(error, null_result);
    return guarded(
        error, [&] { return deliver(quarlin::align_address(address, alignment), result, error); });
}

}  // extern "C"
