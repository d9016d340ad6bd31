#pragma once

// What both benchmark programs apply: relocation lists drawn at random over an image, and the
// unchecked loop's store, which writes the same bytes as apply_relocation with no test at all.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "field_decoder.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin::bench {

constexpr std::uint32_t image_base = 0x4C000;

// Every accepted type number; a mixed list draws its types from these, type 0 included.
constexpr std::uint32_t accepted_types[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16, 17};

enum class Layout {
    Packed,   // each field right after the one before, wrapping at the end of the image
    Strided,  // fields an equal step apart, in order, walking the image once
    Random,   // anywhere in the image, in any order
};

// `count` entries whose types are drawn from `types`, each value valid for its type. Fields are
// aligned to their width but where packed; type 0 gets an offset far outside the image, since it
// never looks at it.
inline std::vector<Relocation> make_list(std::size_t count, std::span<const std::uint32_t> types,
                                         Layout layout, std::size_t image_size,
                                         std::mt19937_64& random) {
    std::vector<Relocation> list;
    list.reserve(count);
    const std::size_t stride = image_size / count;
    std::size_t next = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t type = types[random() % types.size()];
        const std::size_t width = testing::field_shape(type)->width;
        std::size_t offset = 0;
        switch (layout) {
            case Layout::Packed:
                if (next + width > image_size) next = 0;
                offset = next;
                next += width;
                break;
            case Layout::Strided:
                offset = i * stride;
                break;
            case Layout::Random:
                offset = width == 0 ? 0 : random() % (image_size / width) * width;
                break;
        }
        if (type == 0) offset = random();
        list.push_back({offset, type, testing::valid_value(type, random(), image_base)});
    }
    return list;
}

// The bytes apply_relocation writes for a valid entry, with no test. Inlined into a loop whose
// type is a constant, the switch folds away.
[[gnu::always_inline]] inline void write_unchecked(std::uint8_t* image, const Relocation& r) {
    std::uint8_t* const field = image + r.offset;
    const auto store = [field](std::uint64_t bits, std::size_t width) {
        std::memcpy(field, &bits, width);  // the benchmarks run on little-endian hosts
    };
    const auto update = [field](std::uint32_t mask, std::uint32_t bits) {
        std::uint32_t word;
        std::memcpy(&word, field, 4);
        word = (word & ~mask) | bits;
        std::memcpy(field, &word, 4);
    };
    const std::uint64_t v = r.value;
    switch (r.type) {
        case 1:
            return store(v, 1);
        case 2:
            return store(v, 2);
        case 3:
            return update(0x000F'FFFF, std::uint32_t(v));
        case 4:
            return store(v, 4);
        case 5:
            return store(v, 8);
        case 6:
            return store((v - image_base) >> 2, 2);
        case 7:
            return update(0x0003'FFFF, std::uint32_t(v >> 2));
        case 8:
            return update(0x0007'FFFF, std::uint32_t(v >> 2));
        case 9: {
            const auto units = std::uint32_t((v - image_base) >> 2);
            return update(0x000F'0FFF, (units & 0xF000) << 4 | (units & 0x0FFF));
        }
        case 14:
            return store(v >> 3, 2);
        case 15:
            return store(v >> 4, 2);
        case 16:
            return store(v >> 5, 2);
        case 17:
            return update(0x001F'FFFF, std::uint32_t(v));
        default:
            return;
    }
}

}  // namespace quarlin::bench
