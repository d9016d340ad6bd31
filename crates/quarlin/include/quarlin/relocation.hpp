#pragma once

// Patching Dazodavu relocations into an image buffer: one at a time, or a whole list at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>

#include "quarlin/error.hpp"
#include "quarlin/export.h"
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

// One entry of a section's relocation list: the offset, type number and value of one call.
struct Relocation {
    std::size_t offset;
    std::uint32_t type;
    std::uint64_t value;
    friend bool operator==(const Relocation&, const Relocation&) = default;
};

// The first entry of a list that fails, by its index, with the error apply_relocation gives it.
struct BatchError {
    std::size_t index;
    ElfError error;
    friend bool operator==(const BatchError&, const BatchError&) = default;
};

// Shows the index and the error's debug form, e.g.
// BatchError { index: 3, error: Link("relocation outside section") }
QUARLIN_API std::ostream& operator<<(std::ostream& out, const BatchError& error);

// Applies every entry in list order, exactly as apply_relocation one entry at a time, or none:
// on failure `image` is exactly as it was and the error names the first entry that fails.
// Allocates nothing on success and only the message on failure.
QUARLIN_API std::expected<void, BatchError> apply_relocations(
    std::span<std::uint8_t> image, std::span<const Relocation> relocations,
    std::uint32_t image_base);

}  // namespace quarlin

#include "quarlin/detail/relocation_inline.hpp"
