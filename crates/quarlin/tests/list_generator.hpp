#pragma once

// Random relocation lists and images for the tests of whole lists: mostly entries that pass, else
// types, values and offsets near every boundary of the tests.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

#include "boundary_values.hpp"
#include "field_decoder.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin::testing {

class ListGenerator {
  public:
    static constexpr std::uint32_t base = 0x4C000;
    static constexpr std::size_t far = ~std::size_t{0};

    explicit ListGenerator(std::uint64_t seed) : random_(seed) {}

    std::uint64_t pick(std::uint64_t bound) { return random_() % bound; }

    std::uint32_t image_base() {
        return pick(2) ? base : std::uint32_t(random_()) & ~0u << pick(8);
    }

    std::vector<std::uint8_t> image(std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        for (auto& byte : bytes) byte = std::uint8_t(random_());
        return bytes;
    }

    // Mostly entries that pass, so that whole lists pass too; else anything near a boundary.
    Relocation entry(std::size_t image_size, std::uint32_t image_base, bool wild) {
        const auto sometimes = [&] { return wild && pick(10) == 0; };
        const std::uint32_t type = sometimes() ? wild_type() : accepted[pick(std::size(accepted))];
        const std::uint64_t value = sometimes() ? value_near_a_limit(random_, image_base)
                                                : valid_value(type, random_(), image_base);
        const std::size_t offset =
            sometimes() ? wild_offset(image_size) : valid_offset(type, image_size);
        return {offset, type, value};
    }

    std::vector<Relocation> list(std::size_t length, std::size_t image_size,
                                 std::uint32_t image_base, bool wild = true) {
        std::vector<Relocation> entries;
        for (std::size_t i = 0; i < length; ++i)
            entries.push_back(entry(image_size, image_base, wild));
        return entries;
    }

  private:
    static constexpr std::uint32_t accepted[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16, 17};

    // The field's width, or a word's for a rejected type number.
    static std::size_t width(std::uint32_t type) {
        const auto shape = field_shape(type);
        return shape ? shape->width : 4;
    }

    std::uint32_t wild_type() {
        const std::uint32_t rejected[] = {10, 11, 12, 13, 18, 19, 255, 4294967295};
        return pick(2) ? rejected[pick(std::size(rejected))] : accepted[pick(std::size(accepted))];
    }

    std::size_t valid_offset(std::uint32_t type, std::size_t image_size) {
        const std::size_t w = width(type);
        return w <= image_size ? pick(image_size - w + 1) : pick(image_size + 1);
    }

    std::size_t wild_offset(std::size_t image_size) {
        return pick(4) == 0 ? far - pick(8) : pick(image_size + 4);
    }

    std::mt19937_64 random_;
};

}  // namespace quarlin::testing
