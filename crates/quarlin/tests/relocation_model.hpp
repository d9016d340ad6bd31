#pragma once

// What apply_relocation must answer, decided from each type's rules one test at a time in their
// order and written apart from the library, so that tests and fuzzers compare whole messages.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quarlin::testing {

inline constexpr std::string_view outside_message = "relocation outside section";

inline bool unknown_type(std::uint32_t type) {
    return (type >= 10 && type <= 13) || type > 17;
}

inline std::string unknown_message(std::uint32_t type) {
    return "unknown Dazodavu relocation " + std::to_string(type);
}

inline std::string unrepresentable_message(std::uint32_t type, std::uint64_t value) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    return "unrepresentable relocation type " + std::to_string(type) + " value 0x" +
           std::string(digits, end);
}

// nullopt when apply_relocation on an image of `size` bytes must succeed, else its exact message.
inline std::optional<std::string> expected_failure(std::size_t size, std::size_t offset,
                                                   std::uint32_t type, std::uint64_t value,
                                                   std::uint32_t image_base) {
    using u128 = unsigned __int128;
    const auto bad = [&](std::uint64_t reported) {
        return unrepresentable_message(type, reported);
    };
    // After the value tests pass: the whole field must lie inside, the end summed exactly.
    const auto placed = [&](std::size_t width) -> std::optional<std::string> {
        if (u128(offset) + width > size) return std::string(outside_message);
        return std::nullopt;
    };
    // A 16-bit field holding value / unit, where the value is first made relative for type 6.
    const auto half_word = [&](std::uint64_t unit) -> std::optional<std::string> {
        std::uint64_t working = value;
        if (type == 6) {
            if (value < image_base) return bad(value);
            working = value - image_base;
        }
        if (working % unit != 0) return bad(working);
        working /= unit;
        if (working > 0xFFFF) return bad(working);
        return placed(2);
    };
    // A field of `bits` bits at the bottom of a word, holding value / unit.
    const auto word_field = [&](std::uint64_t unit, unsigned bits) -> std::optional<std::string> {
        if (value % unit != 0) return bad(value);
        const std::uint64_t working = value / unit;
        if (u128(working) >= (u128(1) << bits)) return bad(working);
        return placed(4);
    };
    switch (type) {
        case 0:
            return std::nullopt;
        case 1:
            if (value > 0xFF || offset >= size) return bad(value);
            return std::nullopt;
        case 2:
            return half_word(1);
        case 3:
            return word_field(1, 20);
        case 4:
            if (value > 0xFFFF'FFFF) return bad(value);
            return placed(4);
        case 5:
            return placed(8);
        case 6:
            return half_word(4);
        case 7:
            return word_field(4, 18);
        case 8:
            return word_field(4, 19);
        case 9: {
            if (value % 4 != 0 || value < image_base) return bad(value);
            const std::uint64_t units = (value - image_base) / 4;
            if (units > 0xFFFF) return bad(units);
            return placed(4);
        }
        case 14:
            return half_word(8);
        case 15:
            return half_word(16);
        case 16:
            return half_word(32);
        case 17:
            return word_field(1, 21);
        default:
            return unknown_message(type);
    }
}

}  // namespace quarlin::testing
