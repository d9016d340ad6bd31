#pragma once

// What the tests of apply_relocations and of its writers compare against, and draw lists from:
// apply_relocation one entry at a time, and random lists around every boundary of the tests.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "boundary_values.hpp"
#include "field_decoder.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin::testing {

using Bytes = std::vector<std::uint8_t>;
using List = std::vector<Relocation>;

inline constexpr std::uint32_t base = 0x4C000;
inline constexpr std::size_t far = ~std::size_t{0};

// apply_relocation on a copy, one entry after the other: the final image, or the first failure.
struct LoopOutcome {
    Bytes image;
    std::optional<BatchError> failure;
};
inline LoopOutcome one_by_one(Bytes image, const List& list, std::uint32_t image_base) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto result =
            apply_relocation(image, list[i].offset, list[i].type, list[i].value, image_base);
        if (!result) return {std::move(image), BatchError{i, std::move(result).error()}};
    }
    return {std::move(image), std::nullopt};
}

// Random lists and images, around every boundary of the tests.
class ListGenerator {
  public:
    explicit ListGenerator(std::uint64_t seed) : random_(seed) {}

    std::uint64_t pick(std::uint64_t bound) { return random_() % bound; }

    std::uint32_t image_base() {
        return pick(2) ? base : std::uint32_t(random_()) & ~0u << pick(8);
    }

    Bytes image(std::size_t size) {
        Bytes bytes(size);
        for (auto& byte : bytes) byte = std::uint8_t(random_());
        return bytes;
    }

    // Mostly entries that pass, so that whole lists pass too; else anything near a boundary. Of
    // type `only` where given, but for the wild ones.
    Relocation entry(std::size_t image_size, std::uint32_t image_base, bool wild,
                     std::optional<std::uint32_t> only = std::nullopt) {
        const auto sometimes = [&] { return wild && pick(10) == 0; };
        const std::uint32_t type =
            sometimes() ? wild_type() : only.value_or(accepted[pick(std::size(accepted))]);
        const std::uint64_t value = sometimes() ? value_near_a_limit(random_, image_base)
                                                : valid_value(type, random_(), image_base);
        const std::size_t offset =
            sometimes() ? wild_offset(image_size) : valid_offset(type, image_size);
        return {offset, type, value};
    }

    List list(std::size_t length, std::size_t image_size, std::uint32_t image_base,
              bool wild = true, std::optional<std::uint32_t> only = std::nullopt) {
        List entries;
        for (std::size_t i = 0; i < length; ++i)
            entries.push_back(entry(image_size, image_base, wild, only));
        return entries;
    }

    // An entry that fails, each test in turn: outside the image (near it and far off), a value
    // the field cannot hold (too large, below the base, not a multiple of the scale) and rejected
    // type numbers, near the accepted ones and past 31.
    Relocation failing(std::size_t image_size, std::uint32_t image_base) {
        const Relocation entries[] = {{image_size, 4, 0},
                                      {image_size - std::min<std::size_t>(image_size, 1), 5, 0},
                                      {far - pick(8), 1, 0},
                                      {0, 2, 0x1'0000},
                                      {0, 9, std::uint64_t{image_base} - 4},
                                      {0, 15, 8},
                                      {0, 12, 0},
                                      {0, 33, 0},
                                      {0, 0xFFFF'FFFF, 0}};
        return entries[pick(std::size(entries))];
    }

    // Valid entries of every type but one in `every` from `phase` on, which fails (none for 0).
    List with_failures(std::size_t length, std::size_t image_size, std::uint32_t image_base,
                       std::size_t every, std::size_t phase = 0) {
        List entries = list(length, image_size, image_base, false);
        for (std::size_t i = phase; every != 0 && i < entries.size(); i += every)
            entries[i] = failing(image_size, image_base);
        return entries;
    }

    std::uint32_t accepted_type() { return accepted[pick(std::size(accepted))]; }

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
