#pragma once

// Why an entry fails and the line that says so, decided type by type from the types' definitions
// and written apart from the library's rule table: the tests, the accepted values, the wording.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "field_decoder.hpp"
#include "quarlin/failure.hpp"

namespace quarlin::testing {

// "0x" and lower-case hex digits without leading zeros, by printf rather than to_chars.
inline std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
    return value == 0 ? "0x0" : text;  // %#x prints a bare 0 for zero
}

struct Accepted {
    std::uint64_t min, max, step;
};

inline const char* kind_name(std::uint32_t type) {
    constexpr const char* names[] = {"None",
                                     "Abs8",
                                     "Abs16",
                                     "Field20",
                                     "Abs32",
                                     "Abs64",
                                     "ImageRel16Scaled4",
                                     "Field18Scaled4",
                                     "Field19Scaled4",
                                     "Run",
                                     "",
                                     "",
                                     "",
                                     "",
                                     "Abs16Scaled8",
                                     "Abs16Scaled16",
                                     "Abs16Scaled32",
                                     "Field21"};
    return type < std::size(names) ? names[type] : "";
}

// The values a known type takes with `base`.
inline Accepted accepted(std::uint32_t type, std::uint32_t base) {
    const std::uint64_t b = base;
    switch (type) {
        case 0:
        case 5:
            return {0, ~std::uint64_t{0}, 1};
        case 1:
            return {0, 0xFF, 1};
        case 2:
            return {0, 0xFFFF, 1};
        case 3:
            return {0, 0xF'FFFF, 1};
        case 4:
            return {0, 0xFFFF'FFFF, 1};
        case 6:
            return {b, b + 4 * 0xFFFF, 4};
        case 7:
            return {0, 4 * 0x3'FFFF, 4};
        case 8:
            return {0, 4 * 0x7'FFFF, 4};
        case 9:  // multiples of 4 from the base rounded up, while (value - base) / 4 fits 16 bits
            return {(b + 3) / 4 * 4, (b + 4 * 0xFFFF + 3) / 4 * 4, 4};
        case 14:
            return {0, 8 * 0xFFFF, 8};
        case 15:
            return {0, 16 * 0xFFFF, 16};
        case 16:
            return {0, 32 * 0xFFFF, 32};
        default:  // 17
            return {0, 0x1F'FFFF, 1};
    }
}

// The first test apply_relocation fails: a multiple of the step (of the value itself for the run
// type, of its difference from the base for type 6), not below the base, not past the largest
// value, and the field inside the image, which for Abs8 is tested after the value.
inline std::optional<FailureReason> reason(std::size_t size, std::size_t offset, std::uint32_t type,
                                           std::uint64_t value, std::uint32_t base) {
    const std::optional<FieldShape> shape = field_shape(type);
    if (!shape) return FailureReason::unknown_type;
    const Accepted range = accepted(type, base);
    if (type == 9 && value % 4 != 0) return FailureReason::misaligned;
    if ((type == 6 || type == 9) && value < base) return FailureReason::below_base;
    if (type != 9 && (value - range.min) % range.step != 0) return FailureReason::misaligned;
    if (value > range.max) return FailureReason::out_of_range;
    if (shape->width != 0 && (offset >= size || size - offset < shape->width))
        return FailureReason::outside_section;
    return std::nullopt;
}

inline std::string failure_line(std::size_t size, std::size_t offset, std::uint32_t type,
                                std::uint64_t value, std::uint32_t base) {
    const std::optional<FailureReason> why = reason(size, offset, type, value, base);
    if (!why) return "";
    const std::string entry =
        (*why == FailureReason::unknown_type ? "type " + std::to_string(type) : kind_name(type)) +
        " at offset " + hex(offset) + ": ";
    const Accepted range = accepted(type, base);
    switch (*why) {
        case FailureReason::unknown_type:
            return entry + "unknown Dazodavu relocation type";
        case FailureReason::outside_section:
            return entry + "the " + std::to_string(field_shape(type)->width) +
                   "-byte field ends past the " + hex(size) + "-byte section";
        case FailureReason::misaligned:
            return entry + "value " + hex(value) + " is not a multiple of " +
                   std::to_string(range.step) +
                   (type == 6 ? " from the image base " + hex(base) : "");
        case FailureReason::below_base:
            return entry + "value " + hex(value) + " is below the image base " + hex(base);
        case FailureReason::out_of_range:
            return entry + "value " + hex(value) + " is not in [" + hex(range.min) + ", " +
                   hex(range.max) + "]";
    }
    return "";
}

}  // namespace quarlin::testing
