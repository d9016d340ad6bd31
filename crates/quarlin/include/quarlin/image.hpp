#pragma once

// Power-of-two alignment and bounds-checked little-endian access to an image buffer. Every
// failure is a Link error; a failed call changes nothing.

#include <cstddef>
#include <cstdint>
#include <span>

#include "quarlin/error.hpp"

namespace quarlin {

// The smallest multiple of `alignment` (a power of two) not below `value`.
Result<std::size_t> align(std::size_t value, std::size_t alignment);

// `align` for a 32-bit image address; the result must fit 32 bits again.
Result<std::uint32_t> align_address(std::uint32_t address, std::size_t alignment);

// The little-endian number of 1, 2, 4 or 8 bytes whose first byte is at `offset`; fails with
// "relocation outside section" when those bytes do not all lie inside `image`.
Result<std::uint8_t> read_u8(std::span<const std::uint8_t> image, std::size_t offset);
Result<std::uint16_t> read_u16(std::span<const std::uint8_t> image, std::size_t offset);
Result<std::uint32_t> read_u32(std::span<const std::uint8_t> image, std::size_t offset);
Result<std::uint64_t> read_u64(std::span<const std::uint8_t> image, std::size_t offset);

// Copies all of `bytes` to `image` at `offset`, or none of them.
Result<void> write(std::span<std::uint8_t> image, std::size_t offset,
                   std::span<const std::uint8_t> bytes);

}  // namespace quarlin

#include "quarlin/detail/image_inline.hpp"
