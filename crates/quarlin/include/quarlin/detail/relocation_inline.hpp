#pragma once

// Inline bodies of apply_relocation, check_relocation and read_field, and the type switch and field
// writer that apply_relocations shares with it: each case runs its type's row of the rule table,
// known at compile time, so a caller's loop compiles to the folded tests and one store, with the
// message building left in the out-of-line functions.

#include <cstddef>
#include <cstdint>
#include <span>

#include "quarlin/detail/failures.hpp"
#include "quarlin/detail/relocation_rules.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin {
namespace detail {

// The bits of a field of `width` bytes in the little-endian 8 bytes that start with it.
constexpr std::uint64_t width_mask(std::size_t width) noexcept {
    return width >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
}

// Writes the field of a value that has passed its type's tests; a word field keeps the bits
// around it. Type 0 writes nothing and never looks at its offset.
template <RelocationKind Kind>
inline void write_field(std::span<std::uint8_t> image, std::size_t offset, std::uint64_t value,
                        std::uint32_t image_base) noexcept {
    constexpr FieldRule rule = rule_for<Kind>();
    if constexpr (rule.width != 0) {
        constexpr FoldedRule folded = fold(rule);
        constexpr std::uint64_t kept = rule.keep & width_mask(rule.width);
        std::uint8_t* const field_bytes = image.data() + offset;
        std::uint64_t bits = field_bits(folded, image_base, value);
        if constexpr (kept != 0) bits |= load_le<rule.width>(field_bytes) & kept;
        store_le<rule.width>(field_bytes, bits);
    }
}

// A mask test for the value and a comparison for the offset, against an end that depends on the
// image's size alone and so is worked out once before a caller's loop.
template <RelocationKind Kind>
constexpr bool passes(std::size_t image_size, std::size_t offset, std::uint64_t value,
                      std::uint32_t image_base) noexcept {
    constexpr FieldRule rule = rule_for<Kind>();
    const bool value_fits = fits(fold(rule), image_base, value);
    const bool inside = field_inside(rule, image_size, offset);
    return value_fits & inside;
}

template <RelocationKind Kind>
inline Result<void> apply_rule(std::span<std::uint8_t> image, std::size_t offset,
                               std::uint64_t value, std::uint32_t image_base) {
    if (!passes<Kind>(image.size(), offset, value, image_base)) [[unlikely]]
        return tests_in_order(image.size(), offset, std::uint32_t(Kind), value, image_base);
    write_field<Kind>(image, offset, value, image_base);
    return {};
}

// The value the field of type `Kind` at `offset` stands for; type 0 never looks at the image.
template <RelocationKind Kind>
inline Result<std::uint64_t> read_rule(std::span<const std::uint8_t> image, std::size_t offset,
                                       std::uint32_t image_base) {
    constexpr FieldRule rule = rule_for<Kind>();
    if constexpr (rule.width == 0) {
        return 0;
    } else {
        if (!field_inside(rule, image.size(), offset)) [[unlikely]]
            return outside_section();
        return field_value(rule, image_base, load_le<rule.width>(image.data() + offset));
    }
}

// The one switch over the type numbers: `known.template operator()<Kind>()` for an accepted one,
// `unknown()` for any other, so that each caller's cases are compiled for their type alone.
template <class Known, class Unknown>
inline decltype(auto) dispatch(std::uint32_t relocation, Known&& known, Unknown&& unknown) {
    using enum RelocationKind;
    switch (RelocationKind(relocation)) {
        case None:
            return known.template operator()<None>();
        case Abs8:
            return known.template operator()<Abs8>();
        case Abs16:
            return known.template operator()<Abs16>();
        case Field20:
            return known.template operator()<Field20>();
        case Abs32:
            return known.template operator()<Abs32>();
        case Abs64:
            return known.template operator()<Abs64>();
        case ImageRel16Scaled4:
            return known.template operator()<ImageRel16Scaled4>();
        case Field18Scaled4:
            return known.template operator()<Field18Scaled4>();
        case Field19Scaled4:
            return known.template operator()<Field19Scaled4>();
        case Run:
            return known.template operator()<Run>();
        case Abs16Scaled8:
            return known.template operator()<Abs16Scaled8>();
        case Abs16Scaled16:
            return known.template operator()<Abs16Scaled16>();
        case Abs16Scaled32:
            return known.template operator()<Abs16Scaled32>();
        case Field21:
            return known.template operator()<Field21>();
    }
    return unknown();
}

}  // namespace detail

inline Result<void> apply_relocation(std::span<std::uint8_t> image, std::size_t offset,
                                     std::uint32_t relocation, std::uint64_t value,
                                     std::uint32_t image_base) {
    return detail::dispatch(
        relocation,
        [&]<RelocationKind Kind>() {
            return detail::apply_rule<Kind>(image, offset, value, image_base);
        },
        [relocation]() -> Result<void> { return detail::unknown_relocation(relocation); });
}

inline Result<void> check_relocation(std::size_t image_size, std::size_t offset,
                                     std::uint32_t relocation, std::uint64_t value,
                                     std::uint32_t image_base) {
    return detail::dispatch(
        relocation,
        [&]<RelocationKind Kind>() -> Result<void> {
            if (!detail::passes<Kind>(image_size, offset, value, image_base)) [[unlikely]]
                return detail::tests_in_order(image_size, offset, relocation, value, image_base);
            return {};
        },
        [relocation]() -> Result<void> { return detail::unknown_relocation(relocation); });
}

inline Result<std::uint64_t> read_field(std::span<const std::uint8_t> image, std::size_t offset,
                                        std::uint32_t relocation, std::uint32_t image_base) {
    return detail::dispatch(
        relocation,
        [&]<RelocationKind Kind>() { return detail::read_rule<Kind>(image, offset, image_base); },
        [relocation]() -> Result<std::uint64_t> { return detail::unknown_relocation(relocation); });
}

}  // namespace quarlin
