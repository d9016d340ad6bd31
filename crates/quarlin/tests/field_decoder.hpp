#pragma once

// Reads relocation fields back out of an image, written apart from the library's encoder so
// that tests and fuzzers can check one against the other.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quarlin::testing {

// Where a type's field lies: `width` bytes from the offset, of which the bits of `owned`
// (a mask over the little-endian value of those bytes) belong to the field.
struct FieldShape {
    std::size_t width;
    std::uint64_t owned;
};

// The shape of an accepted type's field; nullopt for rejected type numbers.
constexpr std::optional<FieldShape> field_shape(std::uint32_t type) {
    switch (type) {
        case 0:
            return FieldShape{0, 0};
        case 1:
            return FieldShape{1, 0xFF};
        case 2:
        case 6:
        case 14:
        case 15:
        case 16:
            return FieldShape{2, 0xFFFF};
        case 3:
            return FieldShape{4, 0b1111'1111'1111'1111'1111};
        case 17:
            return FieldShape{4, 0b1'1111'1111'1111'1111'1111};
        case 7:
            return FieldShape{4, 0b11'1111'1111'1111'1111};
        case 8:
            return FieldShape{4, 0b111'1111'1111'1111'1111};
        case 4:
            return FieldShape{4, 0xFFFF'FFFF};
        case 5:
            return FieldShape{8, ~std::uint64_t{0}};
        case 9:
            return FieldShape{4, 0x000F'0FFF};
        default:
            return std::nullopt;
    }
}

// The little-endian value of `width` bytes at `offset`, most significant byte first.
inline std::uint64_t read_le(std::span<const std::uint8_t> image, std::size_t offset,
                             std::size_t width) {
    std::uint64_t result = 0;
    for (std::size_t i = width; i-- > 0;) result = result * 256 + image[offset + i];
    return result;
}

// The value a field with `content` (already masked to the field's bits) stands for: the content
// scaled back up and, for the image-relative types, moved back by `base`.
inline std::uint64_t value_of_content(std::uint32_t type, std::uint64_t content,
                                      std::uint64_t base) {
    switch (type) {
        case 6:
            return content * 4 + base;
        case 7:
        case 8:
            return content * 4;
        case 14:
            return content * 8;
        case 15:
            return content * 16;
        case 16:
            return content * 32;
        case 9: {
            const std::uint64_t low = content % 4096;
            const std::uint64_t high = (content / 65536) % 16;
            return (high * 4096 + low) * 4 + base;
        }
        default:
            return content;
    }
}

// The value the field at `offset` stands for. The field must lie inside the image.
inline std::uint64_t decoded_value(std::span<const std::uint8_t> image, std::size_t offset,
                                   std::uint32_t type, std::uint32_t image_base) {
    const FieldShape shape = *field_shape(type);
    return value_of_content(type, read_le(image, offset, shape.width) & shape.owned, image_base);
}

// What reading the field back must give: the value that re-applying writes the same bits with,
// nullopt where the type is rejected or the field does not lie wholly inside the image. For the
// run type that is the multiple of 4 among the four values whose difference from the base, / 4,
// the field holds.
inline std::optional<std::uint64_t> value_to_reapply(std::span<const std::uint8_t> image,
                                                     std::size_t offset, std::uint32_t type,
                                                     std::uint32_t image_base) {
    const std::optional<FieldShape> shape = field_shape(type);
    if (!shape) return std::nullopt;
    if (shape->width == 0) return 0;
    if (offset > image.size() || image.size() - offset < shape->width) return std::nullopt;
    const std::uint64_t lowest = decoded_value(image, offset, type, image_base);
    if (type != 9) return lowest;
    for (std::uint64_t candidate = lowest; candidate < lowest + 4; ++candidate)
        if (candidate % 4 == 0) return candidate;
    return std::nullopt;  // never reached: one of four neighbours is a multiple of 4
}

// A value that an accepted type takes with `image_base`, drawn from `bits` over the whole field;
// `bits` itself for a rejected type number.
inline std::uint64_t valid_value(std::uint32_t type, std::uint64_t bits, std::uint32_t image_base) {
    const std::optional<FieldShape> shape = field_shape(type);
    if (!shape) return bits;
    // The run type tests the alignment of the value itself, so it counts from the base rounded up.
    const std::uint64_t base =
        type == 9 ? (std::uint64_t{image_base} + 3) & ~std::uint64_t{3} : image_base;
    return value_of_content(type, bits & shape->owned, base);
}

}  // namespace quarlin::testing
