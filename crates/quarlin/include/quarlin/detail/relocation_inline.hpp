#pragma once

// Inline body of apply_relocation: a caller's loop over one type then compiles to the tests and
// the store, with the message building left in the out-of-line failure functions.

#include <array>

#include "quarlin/detail/failures.hpp"

namespace quarlin {
namespace detail {

template <std::size_t Width>
inline Result<void> write_le(std::span<std::uint8_t> image, std::size_t offset,
                             std::uint64_t value) {
    std::array<std::uint8_t, Width> bytes;
    for (std::size_t i = 0; i < Width; ++i) bytes[i] = std::uint8_t(value >> (8 * i));
    return write(image, offset, bytes);
}

// Replaces the bits of `field_mask` in the word at `offset` with `bits`; the others stay.
inline Result<void> update_word(std::span<std::uint8_t> image, std::size_t offset,
                                std::uint32_t field_mask, std::uint32_t bits) {
    auto current = read_u32(image, offset);
    if (!current) [[unlikely]]
        return std::unexpected(std::move(current).error());
    return write_le<4>(image, offset, (*current & ~field_mask) | bits);
}

// A 16-bit half-word holding `working` / 2^shift, which must divide exactly.
inline Result<void> put_half(std::span<std::uint8_t> image, std::size_t offset,
                             std::uint32_t relocation, std::uint64_t working, unsigned shift) {
    if (working & ((std::uint64_t{1} << shift) - 1)) [[unlikely]]
        return unrepresentable(relocation, working);
    working >>= shift;
    if (working > 0xFFFF) [[unlikely]]
        return unrepresentable(relocation, working);
    return write_le<2>(image, offset, working);
}

// The low `bits` bits of the word at `offset` take `working`.
inline Result<void> put_low_field(std::span<std::uint8_t> image, std::size_t offset,
                                  std::uint32_t relocation, std::uint64_t working, unsigned bits) {
    if (working >> bits) [[unlikely]]
        return unrepresentable(relocation, working);
    return update_word(image, offset, (std::uint32_t{1} << bits) - 1, std::uint32_t(working));
}

// A 4-byte-aligned value scaled down into the low `bits` bits of the word.
inline Result<void> put_scaled4_field(std::span<std::uint8_t> image, std::size_t offset,
                                      std::uint32_t relocation, std::uint64_t value,
                                      unsigned bits) {
    if (value & 0b11) [[unlikely]]
        return unrepresentable(relocation, value);
    return put_low_field(image, offset, relocation, value >> 2, bits);
}

// The run relocation's 16-bit quantity: bits 0-11 stay, bits 12-15 move up to 16-19.
constexpr std::uint32_t encode_run(std::uint32_t units) noexcept {
    return (units & 0xF000) << 4 | (units & 0x0FFF);
}
inline constexpr std::uint32_t run_field_mask = 0x000F'0FFF;

}  // namespace detail

inline Result<void> apply_relocation(std::span<std::uint8_t> image, std::size_t offset,
                                     std::uint32_t relocation, std::uint64_t value,
                                     std::uint32_t image_base) {
    using enum RelocationKind;
    switch (RelocationKind(relocation)) {
        case None:
            return {};
        case Abs8:
            // The offset test rides on the value test and reports the value.
            if (value > 0xFF || offset >= image.size()) [[unlikely]]
                return detail::unrepresentable(relocation, value);
            image[offset] = std::uint8_t(value);
            return {};
        case Abs16:
            return detail::put_half(image, offset, relocation, value, 0);
        case Abs16Scaled8:
            return detail::put_half(image, offset, relocation, value, 3);
        case Abs16Scaled16:
            return detail::put_half(image, offset, relocation, value, 4);
        case Abs16Scaled32:
            return detail::put_half(image, offset, relocation, value, 5);
        case ImageRel16Scaled4:
            if (value < image_base) [[unlikely]]
                return detail::unrepresentable(relocation, value);
            return detail::put_half(image, offset, relocation, value - image_base, 2);
        case Abs32:
            if (value > 0xFFFF'FFFF) [[unlikely]]
                return detail::unrepresentable(relocation, value);
            return detail::write_le<4>(image, offset, value);
        case Abs64:
            return detail::write_le<8>(image, offset, value);
        case Field20:
            return detail::put_low_field(image, offset, relocation, value, 20);
        case Field21:
            return detail::put_low_field(image, offset, relocation, value, 21);
        case Field18Scaled4:
            return detail::put_scaled4_field(image, offset, relocation, value, 18);
        case Field19Scaled4:
            return detail::put_scaled4_field(image, offset, relocation, value, 19);
        case Run: {
            // Alignment is tested on the absolute value; the difference's low bits are dropped.
            if ((value & 0b11) || value < image_base) [[unlikely]]
                return detail::unrepresentable(relocation, value);
            const std::uint64_t units = (value - image_base) >> 2;
            if (units > 0xFFFF) [[unlikely]]
                return detail::unrepresentable(relocation, units);
            return detail::update_word(image, offset, detail::run_field_mask,
                                       detail::encode_run(std::uint32_t(units)));
        }
    }
    return detail::unknown_relocation(relocation);
}

}  // namespace quarlin
