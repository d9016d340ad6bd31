#pragma once

// Random relocation values clustered around the limits of the fields, where the tests of a type
// change their verdict, shared by the property tests of single calls and of lists.

#include <cstdint>
#include <iterator>
#include <random>

namespace quarlin::testing {

inline std::uint64_t value_near_a_limit(std::mt19937_64& random, std::uint32_t image_base) {
    const auto pick = [&](std::uint64_t bound) { return random() % bound; };
    const std::uint64_t limits[] = {
        0,        0xFF,        0xFFFF,       1u << 18,     1u << 19,      1u << 20,
        1u << 21, 0xFFFF'FFFF, 4 * 0x1'0000, 8 * 0x1'0000, 16 * 0x1'0000, 32 * 0x1'0000};
    const std::uint64_t centre = limits[pick(std::size(limits))] + (pick(2) ? image_base : 0);
    switch (pick(5)) {
        case 0:
            return random();
        case 1:
            return centre + pick(64) - 32;
        case 2:
            return (centre + pick(64) - 32) * 4;
        case 3:
            // Out of range and not a multiple of the scale as well, so that two tests fail at once.
            return (centre + pick(64)) * (std::uint64_t{4} << pick(4)) + 1 + pick(3);
        default:
            return centre - pick(8);
    }
}

}  // namespace quarlin::testing
