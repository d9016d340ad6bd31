#pragma once

// Inline bodies of quarlin/image.hpp, so that a caller's loop keeps the success path in line.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "quarlin/image.hpp"

#include "quarlin/detail/failures.hpp"

namespace quarlin {
namespace detail {

// The end offset + n is compared without ever being formed, so it cannot wrap.
constexpr bool range_inside(std::size_t size, std::size_t offset, std::size_t n) noexcept {
    return n <= size && offset <= size - n;
}

constexpr std::uint32_t load_le32(const std::uint8_t* p) noexcept {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// The little-endian value of the `Width` bytes at `p`, and its inverse; a copy on a little-endian
// host, which compiles to one move.
template <std::size_t Width>
inline std::uint64_t load_le(const std::uint8_t* p) noexcept {
    std::uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, p, Width);
    } else {
        for (std::size_t i = 0; i < Width; ++i) value |= std::uint64_t(p[i]) << (8 * i);
    }
    return value;
}
template <std::size_t Width>
inline void store_le(std::uint8_t* p, std::uint64_t value) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &value, Width);
    } else {
        for (std::size_t i = 0; i < Width; ++i) p[i] = std::uint8_t(value >> (8 * i));
    }
}

// The bounds test and load that every read_uN makes, for a `Word` of 1, 2, 4 or 8 bytes.
template <class Word>
inline Result<Word> read_le(std::span<const std::uint8_t> image, std::size_t offset) {
    if (!range_inside(image.size(), offset, sizeof(Word))) [[unlikely]]
        return outside_section();
    return Word(load_le<sizeof(Word)>(image.data() + offset));
}

}  // namespace detail

inline Result<std::size_t> align(std::size_t value, std::size_t alignment) {
    if (!std::has_single_bit(alignment)) [[unlikely]]
        return detail::non_power_of_two_alignment();
    const std::size_t low = alignment - 1;
    if (value > std::numeric_limits<std::size_t>::max() - low) [[unlikely]]
        return detail::alignment_overflow();
    return (value + low) & ~low;
}

inline Result<std::uint32_t> align_address(std::uint32_t address, std::size_t alignment) {
    auto aligned = align(address, alignment);
    if (!aligned) [[unlikely]]
        return std::unexpected(std::move(aligned).error());
    if (*aligned > std::numeric_limits<std::uint32_t>::max()) [[unlikely]]
        return detail::aligned_address_overflow();
    return std::uint32_t(*aligned);
}

inline Result<std::uint8_t> read_u8(std::span<const std::uint8_t> image, std::size_t offset) {
    return detail::read_le<std::uint8_t>(image, offset);
}

inline Result<std::uint16_t> read_u16(std::span<const std::uint8_t> image, std::size_t offset) {
    return detail::read_le<std::uint16_t>(image, offset);
}

inline Result<std::uint32_t> read_u32(std::span<const std::uint8_t> image, std::size_t offset) {
    return detail::read_le<std::uint32_t>(image, offset);
}

inline Result<std::uint64_t> read_u64(std::span<const std::uint8_t> image, std::size_t offset) {
    return detail::read_le<std::uint64_t>(image, offset);
}

inline Result<void> write(std::span<std::uint8_t> image, std::size_t offset,
                          std::span<const std::uint8_t> bytes) {
    if (!detail::range_inside(image.size(), offset, bytes.size())) [[unlikely]]
        return detail::outside_section();
    // memmove, so that a caller who breaks the no-overlap rule gets a copy, not undefined
    // behaviour.
    if (!bytes.empty()) std::memmove(image.data() + offset, bytes.data(), bytes.size());
    return {};
}

}  // namespace quarlin
