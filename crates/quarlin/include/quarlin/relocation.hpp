#pragma once

// Patching Dazodavu relocations into an image buffer, one at a time or a whole list at once;
// testing entries without an image; reading a field's value back; and what each type's field is.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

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

// The accepted types, in number order (0-9, 14-17).
inline constexpr std::array<RelocationKind, 14> relocation_kinds = {
    RelocationKind::None,
    RelocationKind::Abs8,
    RelocationKind::Abs16,
    RelocationKind::Field20,
    RelocationKind::Abs32,
    RelocationKind::Abs64,
    RelocationKind::ImageRel16Scaled4,
    RelocationKind::Field18Scaled4,
    RelocationKind::Field19Scaled4,
    RelocationKind::Run,
    RelocationKind::Abs16Scaled8,
    RelocationKind::Abs16Scaled16,
    RelocationKind::Abs16Scaled32,
    RelocationKind::Field21};

// Range-checks `value` for the field of type `relocation` at `offset` and rewrites that field.
// On success only the field's bytes change; on failure `image` is exactly as it was.
Result<void> apply_relocation(std::span<std::uint8_t> image, std::size_t offset,
                              std::uint32_t relocation, std::uint64_t value,
                              std::uint32_t image_base);

// apply_relocation's tests alone, for a field of an image of `image_size` bytes: the same success
// or the same ElfError, and nothing is read or written. Whether an entry passes depends on the
// image's size, never on its bytes.
Result<void> check_relocation(std::size_t image_size, std::size_t offset, std::uint32_t relocation,
                              std::uint64_t value, std::uint32_t image_base);

// The inverse of apply_relocation: the value that apply_relocation must be given to produce the
// field's current bits (for type 0, 0 without looking at the image). Fails like apply_relocation
// for a rejected type number, and with "relocation outside section" when the field's bytes do not
// all lie inside `image`, type 1 included.
Result<std::uint64_t> read_field(std::span<const std::uint8_t> image, std::size_t offset,
                                 std::uint32_t relocation, std::uint32_t image_base);

// What an accepted type's field is, as apply_relocation writes it.
struct RelocationInfo {
    RelocationKind kind;
    // The kind's name, e.g. "Field20"; "None" for type 0.
    std::string_view name;
    // The bytes from the offset that must lie inside the image: 0, 1, 2, 4 or 8.
    std::size_t width;
    // The field's bits in the little-endian number of those `width` bytes, e.g. 0x000F'0FFF.
    std::uint64_t mask;
    // The field holds the value (or its difference from the base) divided by this: 1, 4, 8, 16
    // or 32, and the value must be a multiple of it (for type 6 the difference must).
    std::uint32_t scale;
    // The image base is subtracted from the value first (types 6 and 9).
    bool image_relative;
    // The largest value accepted: for an image-relative type, the largest difference from a base
    // that is a multiple of 4.
    std::uint64_t max_value;
    friend bool operator==(const RelocationInfo&, const RelocationInfo&) = default;
};

// The field of an accepted type number; nullopt for 10 to 13 and every number above 17.
constexpr std::optional<RelocationInfo> relocation_info(std::uint32_t relocation);

// The kind named `name` exactly as in RelocationKind, e.g. "Run"; nullopt for any other text.
constexpr std::optional<RelocationKind> relocation_kind(std::string_view name);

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
// A list whose bytes share even one with `image` is refused before any test, with
// "relocation list overlaps section" and the index of its first entry with a byte in `image`.
// Allocates nothing on success and only the message on failure. It may store bytes near a field
// (up to 7 after its offset, inside `image`) back with the values it read: hold `image` alone.
QUARLIN_API std::expected<void, BatchError> apply_relocations(
    std::span<std::uint8_t> image, std::span<const Relocation> relocations,
    std::uint32_t image_base);

// Every entry of the list that apply_relocation would reject, in list order, each with exactly the
// error apply_relocation gives for it; at most `limit` of them (the first ones); empty when every
// entry passes. Runs apply_relocations' test pass, and allocates nothing when every entry passes.
// A limit of 0 reads no entry; a limit of k reads on past the k-th failure only to the end of its
// run of 64 entries and builds no error past it.
QUARLIN_API std::vector<BatchError> check_relocations(
    std::size_t image_size, std::span<const Relocation> relocations, std::uint32_t image_base,
    std::size_t limit = std::numeric_limits<std::size_t>::max());

// The kernel set that apply_relocations and check_relocations use in this process: "scalar",
// "avx2" or "avx512". The best the processor has, at most the one the build pins with
// QUARLIN_BATCH_KERNELS; the same bytes and errors whichever it is.
QUARLIN_API std::string_view batch_kernels() noexcept;

}  // namespace quarlin

#include "quarlin/detail/relocation_info_inline.hpp"
#include "quarlin/detail/relocation_inline.hpp"
