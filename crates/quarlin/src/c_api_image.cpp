// The C API for images: each function refuses the pointers and sizes no real buffer can have,
// calls the C++ function and turns a failure into the caller's quarlin_error.

#include "quarlin/quarlin.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "c_call.hpp"
#include "quarlin/quarlin.hpp"

namespace {

using namespace quarlin::detail;

// The list is read in place as quarlin::Relocation, so the two must agree member by member.
using quarlin::Relocation;
static_assert(std::is_standard_layout_v<Relocation> && std::is_trivially_copyable_v<Relocation>);
static_assert(sizeof(quarlin_relocation) == sizeof(Relocation));
static_assert(alignof(quarlin_relocation) == alignof(Relocation));
static_assert(offsetof(quarlin_relocation, offset) == offsetof(Relocation, offset));
static_assert(offsetof(quarlin_relocation, type) == offsetof(Relocation, type));
static_assert(offsetof(quarlin_relocation, value) == offsetof(Relocation, value));
static_assert(std::is_same_v<decltype(quarlin_relocation::offset), decltype(Relocation::offset)>);
static_assert(std::is_same_v<decltype(quarlin_relocation::type), decltype(Relocation::type)>);
static_assert(std::is_same_v<decltype(quarlin_relocation::value), decltype(Relocation::value)>);
// quarlin_align passes 64-bit values to align, which takes machine words.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));

// The one body of the quarlin_read_uN functions, around quarlin::read_uN.
template <auto Read, class Word>
int read_word(const uint8_t* image, size_t size, size_t offset, Word* value,
              quarlin_error* error) noexcept {
    if (refused(error, {image_buffer(image, size)})) return 1;
    if (value == nullptr) return fail(error, null_result);
    return guarded(error, [&] { return deliver(Read({image, size}, offset), value, error); });
}

}  // namespace

extern "C" {

int quarlin_apply_relocation(uint8_t* image, size_t size, size_t offset, uint32_t type,
                             uint64_t value, uint32_t image_base, quarlin_error* error) noexcept {
    if (refused(error, {image_buffer(image, size)})) return 1;
    return guarded(error, [&] {
        return deliver(quarlin::apply_relocation({image, size}, offset, type, value, image_base),
                       error);
    });
}

int quarlin_apply_relocations(uint8_t* image, size_t size, const quarlin_relocation* list,
                              size_t count, uint32_t image_base, size_t* failed_index,
                              quarlin_error* error) noexcept {
    if (refused(error, {image_buffer(image, size), list_buffer(list, count)})) return 1;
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
    if (refused(error, {image_buffer(image, size)})) return 1;
    if (value == nullptr) return fail(error, null_result);
    return guarded(error, [&] {
        return deliver(quarlin::read_field({image, size}, offset, type, image_base), value, error);
    });
}

int quarlin_read_u8(const uint8_t* image, size_t size, size_t offset, uint8_t* value,
                    quarlin_error* error) noexcept {
    return read_word<quarlin::read_u8>(image, size, offset, value, error);
}

int quarlin_read_u16(const uint8_t* image, size_t size, size_t offset, uint16_t* value,
                     quarlin_error* error) noexcept {
    return read_word<quarlin::read_u16>(image, size, offset, value, error);
}

int quarlin_read_u32(const uint8_t* image, size_t size, size_t offset, uint32_t* value,
                     quarlin_error* error) noexcept {
    return read_word<quarlin::read_u32>(image, size, offset, value, error);
}

int quarlin_read_u64(const uint8_t* image, size_t size, size_t offset, uint64_t* value,
                     quarlin_error* error) noexcept {
    return read_word<quarlin::read_u64>(image, size, offset, value, error);
}

int quarlin_write(uint8_t* image, size_t size, size_t offset, const uint8_t* bytes, size_t count,
                  quarlin_error* error) noexcept {
    if (refused(error, {image_buffer(image, size), bytes_buffer(bytes, count)})) return 1;
    return guarded(error, [&] {
        return deliver(quarlin::write({image, size}, offset, {bytes, count}), error);
    });
}

int quarlin_align(uint64_t value, uint64_t alignment, uint64_t* result,
                  quarlin_error* error) noexcept {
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
