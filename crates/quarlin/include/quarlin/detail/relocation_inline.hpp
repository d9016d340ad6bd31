#pragma once

// Inline body of apply_relocation: each case runs its type's row of the rule table, known at
// compile time, so a caller's loop compiles to the folded tests and one store, with the message
// building left in the out-of-line functions.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "quarlin/detail/failures.hpp"
#include "quarlin/detail/relocation_rules.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin {
namespace detail {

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

// The bits of a field of `width` bytes in the little-endian 8 bytes that start with it.
constexpr std::uint64_t width_mask(std::size_t width) noexcept {
    return width >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
}

template <RelocationKind Kind>
inline Result<void> apply_rule(std::span<std::uint8_t> image, std::size_t offset,
                               std::uint64_t value, std::uint32_t image_base) {
    constexpr FieldRule rule = rules[std::size_t(Kind)];
    constexpr FoldedRule folded = fold(rule);
    // A mask test for the value and a comparison for the offset, against an end that depends on
    // the image alone and so is worked out once before a caller's loop.
    const bool value_fits = fits(folded, image_base, value);
    const bool inside = field_inside(rule, image.size(), offset);
    if (!(value_fits & inside)) [[unlikely]]
        return tests_in_order(image.size(), offset, std::uint32_t(Kind), value, image_base);
    // A word field reads its word first; a whole field is simply stored.
    constexpr std::uint64_t kept = rule.keep & width_mask(rule.width);
    std::uint8_t* const field_bytes = image.data() + offset;
    std::uint64_t bits = field_bits(folded, image_base, value);
    if constexpr (kept != 0) bits |= load_le<rule.width>(field_bytes) & kept;
    store_le<rule.width>(field_bytes, bits);
    return {};
}

}  // namespace detail

inline Result<void> apply_relocation(std::span<std::uint8_t> image, std::size_t offset,
                                     std::uint32_t relocation, std::uint64_t value,
                                     std::uint32_t image_base) {
    using enum RelocationKind;
    switch (RelocationKind(relocation)) {
        case None:
            return {};
        case Abs8:
            return detail::apply_rule<Abs8>(image, offset, value, image_base);
        case Abs16:
            return detail::apply_rule<Abs16>(image, offset, value, image_base);
        case Field20:
            return detail::apply_rule<Field20>(image, offset, value, image_base);
        case Abs32:
            return detail::apply_rule<Abs32>(image, offset, value, image_base);
        case Abs64:
            return detail::apply_rule<Abs64>(image, offset, value, image_base);
        case ImageRel16Scaled4:
            return detail::apply_rule<ImageRel16Scaled4>(image, offset, value, image_base);
        case Field18Scaled4:
            return detail::apply_rule<Field18Scaled4>(image, offset, value, image_base);
        case Field19Scaled4:
            return detail::apply_rule<Field19Scaled4>(image, offset, value, image_base);
        case Run:
            return detail::apply_rule<Run>(image, offset, value, image_base);
        case Abs16Scaled8:
            return detail::apply_rule<Abs16Scaled8>(image, offset, value, image_base);
        case Abs16Scaled16:
            return detail::apply_rule<Abs16Scaled16>(image, offset, value, image_base);
        case Abs16Scaled32:
            return detail::apply_rule<Abs16Scaled32>(image, offset, value, image_base);
        case Field21:
            return detail::apply_rule<Field21>(image, offset, value, image_base);
    }
    return detail::unknown_relocation(relocation);
}

}  // namespace quarlin
