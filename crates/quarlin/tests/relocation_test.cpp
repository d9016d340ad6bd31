/*
 * Checks quarlin::apply_relocation against hand-written tables and against a model. The tables
 * give exact results: the image before and after for accepted calls, the whole error message for
 * rejected ones. A seeded random run then compares each outcome with expected_failure and, on
 * success, uses field_shape, read_le and decoded_value to see that the field holds the value and
 * the bits around it kept theirs. A further table ties the RelocationKind enumerators to their
 * numbers. The call edits the image in place, so the tests that make it hold a second set of bytes
 * to compare with.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "boundary_values.hpp"
#include "field_decoder.hpp"
#include "quarlin/relocation.hpp"
#include "relocation_model.hpp"

namespace {

using quarlin::ElfError;
using Bytes = std::vector<std::uint8_t>;

// A multiple of 4, so base + 4 * n is an exact multiple of 4 away from it and also divisible by 4
// itself, as type 9 requires of the value.
constexpr std::uint32_t base = 0x4C000;

// Lowest byte first, each cast keeping the low 8 bits: 0x12345678 becomes 78 56 34 12.
Bytes le32(std::uint32_t word) {
    return {std::uint8_t(word), std::uint8_t(word >> 8), std::uint8_t(word >> 16),
            std::uint8_t(word >> 24)};
}

// Takes the digits as text, so the tables state the reported number literally: lower case, without
// leading zeros. That number is not always the value passed in; it may be the difference from the
// base or the scaled quotient.
std::string unrepresentable(std::uint32_t type, std::string_view hex) {
    return "unrepresentable relocation type " + std::to_string(type) + " value 0x" +
           std::string(hex);
}

// One call that must succeed. Both images are given in full, so a case also fixes the bytes and
// bits that must survive.
struct Applied {
    std::uint32_t type;
    Bytes before;
    std::size_t offset;
    std::uint64_t value;
    std::uint32_t image_base;
    Bytes after;
};

TEST(ApplyRelocation, EncodesEveryAcceptedType) {
    // Type 8 stores value / 4 in the low 19 bits: 327968 / 4 = 0x14048, which turns 0xFFF80000
    // into 0xFFF94048. Type 9 splits its 16-bit count of 4-byte units, the low 12 bits going to
    // bits 0-11 and the high 4 to bits 16-19: (0x50000 - 0x4C000) / 4 = 0x1000 puts 1 at bit 16,
    // and bits 12-15 keep their F.
    const Applied cases[] = {
        {0, le32(0x1234'5678), 100, 0xFFFF'FFFF'FFFF, base, le32(0x1234'5678)},
        {1, {0, 0, 0, 0}, 3, 0xFF, base, {0, 0, 0, 0xFF}},
        {1, {9, 9, 9, 9}, 0, 0, base, {0, 9, 9, 9}},
        {2, {0, 0, 0, 0}, 0, 0xFFFF, base, {0xFF, 0xFF, 0, 0}},
        {2, {9, 9, 9, 9}, 2, 0x1234, base, {9, 9, 0x34, 0x12}},
        {3, le32(0xFFF0'0000), 0, 703710, base, le32(0xFFFA'BCDE)},
        {3, le32(0xFFF0'0000), 0, 703710, 0, le32(0xFFFA'BCDE)},
        {3, le32(0xFFFF'FFFF), 0, 0, base, le32(0xFFF0'0000)},
        {4, {0, 0, 0, 0}, 0, 0xFFFF'FFFF, base, {0xFF, 0xFF, 0xFF, 0xFF}},
        {5, Bytes(8), 0, 0x0102'0304'0506'0708, base, {8, 7, 6, 5, 4, 3, 2, 1}},
        {5, Bytes(9, 0xEE), 1, 0x0102'0304'0506'0708, base, {0xEE, 8, 7, 6, 5, 4, 3, 2, 1}},
        {6, {9, 9, 9, 9}, 0, base, base, {0, 0, 9, 9}},
        {6, {0, 0, 0, 0}, 0, base + 4 * 0xFFFF, base, {0xFF, 0xFF, 0, 0}},
        {7, {0, 0, 0, 0}, 0, 4 * 0x3FFFF, base, le32(0x3FFFF)},
        {7, le32(0xFFFF'FFFF), 0, 0, base, le32(0xFFFC'0000)},
        {8, le32(0xFFF8'0000), 0, 327968, base, le32(0xFFF9'4048)},
        {8, le32(0xFFFF'FFFF), 0, 4, base, le32(0xFFF8'0001)},
        {9, le32(0xFFF0'F000), 0, 0x50000, base, le32(0xFFF1'F000)},
        {9, {0, 0, 0, 0}, 0, base + 4 * 0xFFFF, base, le32(0x000F'0FFF)},
        {9, le32(0xFFFF'FFFF), 0, base, base, le32(0xFFF0'F000)},
        {9, {0, 0, 0, 0}, 0, 0x50000, base + 2, le32(0x0000'0FFF)},  // difference's low bits
                                                                     // dropped
        {14, {0, 0, 0, 0}, 0, 8 * 0xFFFF, base, {0xFF, 0xFF, 0, 0}},
        {15, {0, 0, 0, 0}, 0, 16 * 0xFFFF, base, {0xFF, 0xFF, 0, 0}},
        {16, {0, 0, 0, 0}, 0, 0x20, base, {1, 0, 0, 0}},
        {17, {0, 0, 0, 0}, 0, 0x1F'FFFF, base, le32(0x001F'FFFF)},
        {17, le32(0xFFFF'FFFF), 0, 0x15'5555, base, le32(0xFFF5'5555)},
        {3, Bytes{0xAA, 0xBB, 0, 0, 0xF0, 0xCC}, 1, 0xABCDE, base,
         Bytes{0xAA, 0xDE, 0xBC, 0x0A, 0xF0, 0xCC}},  // an unaligned word
    };
    for (const Applied& c : cases) {
        // Every case fails on the same source line, so the trace tells which one it was. The type
        // is streamed before std::hex and stays decimal.
        SCOPED_TRACE(::testing::Message()
                     << "type " << c.type << " value 0x" << std::hex << c.value);
        Bytes image = c.before;
        const auto result =
            quarlin::apply_relocation(image, c.offset, c.type, c.value, c.image_base);
        // The streamed error() is evaluated only when the assertion fails, which is the only time
        // the result holds an error.
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(image, c.after);
    }
}

// One call that must fail. Only the image size is given, since the loop fills in the bytes;
// message is the bare text, before ElfError::link wraps it.
struct Rejected {
    std::uint32_t type;
    std::size_t size;
    std::size_t offset;
    std::uint64_t value;
    std::uint32_t image_base;
    std::string message;
};

// Each case runs on a buffer of recognisable bytes that must come back untouched.
TEST(ApplyRelocation, RejectsWithTheRightMessageAndChangesNothing) {
    // Written out and not taken from outside_message, so this table does not lean on the model.
    const std::string outside = "relocation outside section";
    // The number in a message shows how far the calculation got. For type 6, a value below the
    // base is reported raw (4bffc), an inexact difference as the difference (base + 2 gives 2),
    // and an oversized result after division (base + 4 * 0x10000 gives 10000). Type 9 reports a
    // misaligned value raw, as in 50002. The offsets near the top of size_t make offset + width
    // wrap: ~0 - 2 plus 4 is 1, which a plain sum would take as inside 4 bytes.
    const Rejected cases[] = {
        {10, 4, 0, 0, base, "unknown Dazodavu relocation 10"},
        {11, 4, 0, 0, base, "unknown Dazodavu relocation 11"},
        {12, 4, 0, 0, base, "unknown Dazodavu relocation 12"},
        {13, 4, 999, ~0ull, base, "unknown Dazodavu relocation 13"},
        {18, 4, 0, 0, base, "unknown Dazodavu relocation 18"},
        {4294967295, 0, 7, 1, base, "unknown Dazodavu relocation 4294967295"},
        {1, 4, 0, 0x100, base, unrepresentable(1, "100")},
        {1, 4, 4, 0x12, base, unrepresentable(1, "12")},  // offset at the end: value message
        {1, 0, 0, 0, base, unrepresentable(1, "0")},
        {2, 4, 0, 0x10000, base, unrepresentable(2, "10000")},
        {2, 4, 3, 0x1234, base, outside},
        {2, 4, ~std::size_t{0}, 1, base, outside},
        {3, 4, 0, 0x100000, base, unrepresentable(3, "100000")},
        {3, 4, 8, 0x100000, base, unrepresentable(3, "100000")},  // value test comes first
        {3, 4, 1, 0xABCDE, base, outside},
        {3, 4, ~std::size_t{0} - 2, 1, base, outside},
        {17, 4, 0, 0x200000, base, unrepresentable(17, "200000")},
        {17, 3, 0, 0, base, outside},
        {4, 4, 0, 0x1'0000'0000, base, unrepresentable(4, "100000000")},
        {4, 4, 1, 0, base, outside},
        {5, 4, 0, 0x0102'0304'0506'0708, base, outside},
        {5, 8, 1, 0, base, outside},
        {6, 4, 0, base + 4 * 0x10000, base, unrepresentable(6, "10000")},
        {6, 4, 0, base + 2, base, unrepresentable(6, "2")},
        {6, 4, 0, base - 4, base, unrepresentable(6, "4bffc")},
        {6, 4, 0, 0x50000, base + 2, unrepresentable(6, "3ffe")},
        {6, 4, 3, base, base, outside},
        {7, 4, 0, 0x100000, base, unrepresentable(7, "40000")},
        {7, 4, 0, 0x102, base, unrepresentable(7, "102")},
        {7, 4, 1, 0, base, outside},
        {8, 4, 0, 0x200000, base, unrepresentable(8, "80000")},
        {8, 4, 0, 0x3, base, unrepresentable(8, "3")},
        {9, 4, 0, base + 4 * 0x10000, base, unrepresentable(9, "10000")},
        {9, 4, 0, 0x50002, base, unrepresentable(9, "50002")},
        {9, 4, 0, base - 4, base, unrepresentable(9, "4bffc")},
        {9, 4, 0, 0, 4, unrepresentable(9, "0")},
        {9, 4, 0, 0xFFFF'FFFF'FFFF'FFFC, 0, unrepresentable(9, "3fffffffffffffff")},
        {9, 4, 1, base, base, outside},
        {14, 4, 0, 0x80000, base, unrepresentable(14, "10000")},
        {14, 4, 0, 4, base, unrepresentable(14, "4")},
        {15, 4, 0, 8, base, unrepresentable(15, "8")},
        {15, 4, 0, 16 * 0x10000, base, unrepresentable(15, "10000")},
        {16, 4, 0, 0x10, base, unrepresentable(16, "10")},
        {16, 4, 0, ~0ull << 5, base, unrepresentable(16, "7ffffffffffffff")},
        {16, 1, 0, 0x20, base, outside},
        // Failing two tests at once: exactness is tested before range, on the value it examines.
        {7, 4, 0, 0x100001, base, unrepresentable(7, "100001")},
        {8, 4, 9, 0x200002, base, unrepresentable(8, "200002")},
        {14, 4, 0, 0x80004, base, unrepresentable(14, "80004")},
        {16, 4, 0, 32 * 0x10000 + 8, base, unrepresentable(16, "200008")},
        {6, 4, 0, base + 4 * 0x10000 + 2, base, unrepresentable(6, "40002")},
        {6, 4, 0, base - 2, base, unrepresentable(6, "4bffe")},
        {9, 4, 0, base - 2, base, unrepresentable(9, "4bffe")},
        {9, 4, 0, base + 4 * 0x10000 + 1, base, unrepresentable(9, "8c001")},
        // Values at and above 2^63 in full.
        {4, 4, 0, 0x8000'0000'0000'0000, base, unrepresentable(4, "8000000000000000")},
        {1, 4, 9, ~0ull, base, unrepresentable(1, "ffffffffffffffff")},
        {3, 4, 0, ~0ull, base, unrepresentable(3, "ffffffffffffffff")},
        {7, 4, 0, 0x8000'0000'0000'0003, base, unrepresentable(7, "8000000000000003")},
        {6, 4, 0, ~0ull - 3, 0xFFFF'FFFF, unrepresentable(6, "fffffffefffffffd")},
    };
    for (const Rejected& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " size " << c.size << " offset "
                                          << c.offset << " value 0x" << std::hex << c.value);
        Bytes image(c.size);
        // Gives 5A, 5B, 58, 59 and so on, different at every index for these sizes, so bytes
        // swapped or zeroed by a failed call would show. A size of 0 leaves both copies empty.
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t(0x5A ^ i);
        const Bytes before = image;
        const auto result =
            quarlin::apply_relocation(image, c.offset, c.type, c.value, c.image_base);
        // Must stop the test here, because error() below may be read only when there is no value.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), ElfError::link(c.message));
        EXPECT_EQ(image, before);
    }
}

TEST(ApplyRelocation, KindsCarryTheirTypeNumbers) {
    using enum quarlin::RelocationKind;
    // Callers pass the type as a plain number, so renumbering an enumerator would break the match.
    // Numbers 10 to 13 have no entry here, in line with their rejection as unknown above.
    const std::pair<quarlin::RelocationKind, std::uint32_t> kinds[] = {
        {None, 0},
        {Abs8, 1},
        {Abs16, 2},
        {Field20, 3},
        {Abs32, 4},
        {Abs64, 5},
        {ImageRel16Scaled4, 6},
        {Field18Scaled4, 7},
        {Field19Scaled4, 8},
        {Run, 9},
        {Abs16Scaled8, 14},
        {Abs16Scaled16, 15},
        {Abs16Scaled32, 16},
        {Field21, 17},
    };
    for (const auto& [kind, number] : kinds) EXPECT_EQ(std::uint32_t(kind), number);
}

// Random calls around every boundary: a failure leaves the image as it was; a success changes
// only the bits of the type's field, and those decode back to the value.
TEST(ApplyRelocation, RandomCallsChangeOnlyTheFieldOrNothing) {
    // With a fixed seed, a failing round comes back when the same build is run again. Adding or
    // removing a draw changes every later round.
    std::mt19937_64 random(20261215);
    // Gives 0 to bound - 1; bound must not be 0.
    const auto pick = [&](std::uint64_t bound) { return random() % bound; };
    std::size_t successes = 0, failures = 0;
    for (int round = 0; round < 200'000; ++round) {
        // 0 to 19, so the unknown types 10 to 13, 18 and 19 come up too.
        const std::uint32_t type = std::uint32_t(pick(20));
        // The shift binds tighter than the mask: the random base loses its lowest 0 to 7 bits.
        // Shifts of 0 and 1 can leave a base that is not a multiple of 4, which type 9 needs for
        // its dropped low bits to matter.
        const std::uint32_t image_base = pick(2) ? base : std::uint32_t(random()) & ~0u << pick(8);
        const std::uint64_t value = quarlin::testing::value_near_a_limit(random, image_base);
        Bytes image(pick(12));
        for (auto& byte : image) byte = std::uint8_t(random());
        // Images have 0 to 11 bytes and ordinary offsets run to 13, past the largest end. One
        // offset in eight lies within 7 of the size_t maximum, where adding the field width can
        // wrap.
        const std::size_t offset = pick(8) == 0 ? ~std::size_t{0} - pick(8) : pick(14);
        const Bytes before = image;

        const auto result = quarlin::apply_relocation(image, offset, type, value, image_base);
        const auto shape = quarlin::testing::field_shape(type);
        const auto failure =
            quarlin::testing::expected_failure(before.size(), offset, type, value, image_base);
        // From here on failure holds a message exactly when result holds an error, so the branch
        // below may dereference it.
        ASSERT_EQ(result.has_value(), !failure.has_value())
            << "type " << type << " offset " << offset << " value 0x" << std::hex << value;
        if (!result) {
            ++failures;
            ASSERT_EQ(image, before) << "type " << type << " offset " << offset;
            ASSERT_EQ(result.error(), ElfError::link(*failure))
                << "type " << type << " offset " << offset << " value 0x" << std::hex << value
                << " base 0x" << image_base;
            continue;
        }
        ++successes;
        ASSERT_TRUE(shape.has_value()) << "type " << type << " accepted";
        // A zero width means nothing is written. The model accepts type 0 at any offset, even one
        // past the end, so the bounds check below must not run for it.
        if (shape->width == 0) {
            ASSERT_EQ(image, before);
            continue;
        }
        // Has to come before read_le, which is given this offset and width on both images.
        ASSERT_LE(offset + shape->width, image.size());
        for (std::size_t i = 0; i < image.size(); ++i) {
            if (i < offset || i >= offset + shape->width) {
                ASSERT_EQ(image[i], before[i]) << "byte " << i;
            }
        }
        const std::uint64_t old = quarlin::testing::read_le(before, offset, shape->width);
        const std::uint64_t now = quarlin::testing::read_le(image, offset, shape->width);
        // Masks out the field's own bits and compares the rest. For type 8, 0xFFF80000 and
        // 0xFFF94048 agree once the low 19 bits are cleared.
        ASSERT_EQ(old & ~shape->owned, now & ~shape->owned) << "type " << type;
        // The run relocation drops the low bits of the difference from the base.
        const std::uint64_t expected = type == 9 ? value - ((value - image_base) & 3) : value;
        // For type 9 with value 0x50000 and base 0x4C002, the difference 0x3FFE has low bits 2, so
        // the field decodes to 0x4FFFE.
        ASSERT_EQ(quarlin::testing::decoded_value(image, offset, type, image_base), expected)
            << "type " << type << " value 0x" << std::hex << value;
    }
    // Guards the generator: if nearly all rounds went one way, the checks of the other branch
    // would hardly run and the test would still pass.
    EXPECT_GT(successes, 10'000u);
    EXPECT_GT(failures, 10'000u);
}

}  // namespace
