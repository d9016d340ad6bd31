#pragma once

// Why apply_relocation rejects an entry, beside its unchanged message: the first test it fails and
// the values the type accepts, as data and as one line for people.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quarlin/export.h"

namespace quarlin {

// apply_relocation's tests, in its order; an Abs8 value above 0xFF is out_of_range even where its
// offset is past the end too, since that one combined test names the value.
enum class FailureReason : std::uint8_t {
    unknown_type,
    outside_section,
    misaligned,
    below_base,
    out_of_range
};

struct RelocationFailure {
    FailureReason reason;
    // For a known type, the values it accepts at this base are exactly min_value,
    // min_value + alignment, ... up to max_value (whatever the reason); all 0 for an unknown type.
    std::uint64_t min_value, max_value, alignment;
    friend bool operator==(const RelocationFailure&, const RelocationFailure&) = default;
};

// nullopt exactly when check_relocation passes the entry; otherwise the first test it fails.
QUARLIN_API std::optional<RelocationFailure> diagnose_relocation(std::size_t image_size,
                                                                 std::size_t offset,
                                                                 std::uint32_t relocation,
                                                                 std::uint64_t value,
                                                                 std::uint32_t image_base);

// One line for people, empty when the entry passes, e.g. "Field18Scaled4 at offset 0x10: value
// 0x100000 is not in [0x0, 0xffffc]": every 0x number lower-case without leading zeros, widths
// and alignments in decimal. Throws std::bad_alloc only when the line cannot be allocated.
QUARLIN_API std::string describe_relocation_failure(std::size_t image_size, std::size_t offset,
                                                    std::uint32_t relocation, std::uint64_t value,
                                                    std::uint32_t image_base);

// The same for a REL entry (value = S): the line for S + A, the line for S where the field
// cannot be read, and "<KindName> at offset 0x<off>: value 0x<S> plus addend 0x<A> overflows"
// where the sum passes 2^64 - 1. Empty when apply_rel_relocations would pass the entry.
QUARLIN_API std::string describe_rel_relocation_failure(std::span<const std::uint8_t> image,
                                                        std::size_t offset,
                                                        std::uint32_t relocation,
                                                        std::uint64_t value,
                                                        std::uint32_t image_base);

}  // namespace quarlin
