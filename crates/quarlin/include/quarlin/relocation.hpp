#pragma once

// Patching one Dazodavu relocation into an image buffer.

#include <cstddef>
#include <cstdint>
#include <span>

#include "quarlin/error.hpp"
#include "quarlin/image.hpp"

namespace quarlin {

// The accepted ELF relocation type numbers; 10 to 13 and all above 17 are rejected.
enum class RelocationKind : std::uint32_t {
    None = 0,
    Abs8 = 1,
    Abs16 = 2,
    Field20 = 3,
    Abs32 = 4,
    Abs64 = 5,
    ImageRel16Scaled4 = 6,
    Field18Scaled4 = 7,
    Field19Scaled4 = 8,
    Run = 9,
    Abs16Scaled8 = 14,
    Abs16Scaled16 = 15,
    Abs16Scaled32 = 16,
    Field21 = 17,
};

// Range-checks `value` for the field of type `relocation` at `offset` and rewrites that field.
// On success only the field's bytes change; on failure `image` is exactly as it was.
Result<void> apply_relocation(std::span<std::uint8_t> image, std::size_t offset,
                              std::uint32_t relocation, std::uint64_t value,
                              std::uint32_t image_base);

}  // namespace quarlin

#include "quarlin/detail/relocation_inline.hpp"
