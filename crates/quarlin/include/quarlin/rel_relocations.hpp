#pragma once

// Lists of the REL kind, whose addends the fields themselves hold: each entry's `value` is the
// symbol's value S and its addend A is what its field holds before the list is applied.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <vector>

#include "quarlin/export.h"
#include "quarlin/relocation.hpp"

namespace quarlin {

// Applies S + A for every entry, A = read_field(image, offset, type, 0) on the image as it was
// before the call (also where an earlier entry patches the same field), exactly as
// apply_relocations applies that value: the same bytes, all or nothing, the first failing index
// with apply_relocation's error for S + A. An entry whose field cannot be read fails with the
// error apply_relocation gives for S; an S + A past 2^64 - 1 fails with the Link error
// "relocation value 0x<S> plus addend 0x<A> overflows". A list that shares a byte with `image` is
// refused as apply_relocations refuses it. Allocates nothing on success for up to 1024 entries
// and one buffer of 8 bytes an entry beyond (std::bad_alloc when that cannot be had); a failure
// allocates only its message.
QUARLIN_API std::expected<void, BatchError> apply_rel_relocations(
    std::span<std::uint8_t> image, std::span<const Relocation> relocations,
    std::uint32_t image_base);

// Every entry that apply_rel_relocations would reject, by that rule and in list order, each with
// the error it would give; at most `limit` of them. The image is only read; nothing is allocated
// when every entry passes.
QUARLIN_API std::vector<BatchError> check_rel_relocations(
    std::span<const std::uint8_t> image, std::span<const Relocation> relocations,
    std::uint32_t image_base, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace quarlin
