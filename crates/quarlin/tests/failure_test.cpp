// diagnose_relocation and the failure lines against failure_model.hpp, and against
// check_relocation, around both ends of every type's accepted values at many bases.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "batch_lists.hpp"
#include "failure_model.hpp"
#include "quarlin/quarlin.hpp"

namespace {

using quarlin::FailureReason;
using quarlin::RelocationFailure;
using quarlin::testing::accepted;
using quarlin::testing::failure_line;
using quarlin::testing::hex;

// The largest 64-bit value, 2^64 - 1.
constexpr std::uint64_t top = ~std::uint64_t{0};

TEST(FailureLines, SayWhyInTheWordsLinkersUse) {
    // The expected lines are written out in full, so the wording is fixed here and not only by
    // agreement with failure_line. Every row uses the image base 0x4C000. For type 7 the largest
    // value is 4 * 0x3FFFF = 0xFFFFC, so 0x100000 is the first multiple of 4 past it; the last row
    // is accepted and gives an empty line.
    const struct {
        std::size_t size, offset;
        std::uint32_t type;
        std::uint64_t value;
        std::string line;
    } cases[] = {
        {0x40, 0x10, 18, 0, "type 18 at offset 0x10: unknown Dazodavu relocation type"},
        {0x12, 0x10, 4, 0,
         "Abs32 at offset 0x10: the 4-byte field ends past the 0x12-byte section"},
        {0x40, 0x10, 7, 0x4001,
         "Field18Scaled4 at offset 0x10: value 0x4001 is not a multiple of 4"},
        {0x40, 0x10, 6, 0x4C002,
         "ImageRel16Scaled4 at offset 0x10: value 0x4c002 is not a multiple of 4 from the image "
         "base 0x4c000"},
        {0x40, 0x10, 9, 0x100, "Run at offset 0x10: value 0x100 is below the image base 0x4c000"},
        {0x40, 0x10, 7, 0x100000,
         "Field18Scaled4 at offset 0x10: value 0x100000 is not in [0x0, 0xffffc]"},
        {0x40, 0x10, 4, 0x12345678, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quarlin::describe_relocation_failure(c.size, c.offset, c.type, c.value, 0x4C000),
                  c.line);
    }
}

// The values to try for a type at a base: both ends of its accepted values, 0 and 2^64 - 1, the
// base, each with its neighbours, and some at random.
std::vector<std::uint64_t> values_to_try(std::uint32_t type, std::uint32_t base,
                                         std::mt19937_64& random) {
    // The base is widened before it is multiplied: 0xFFFFFFFF * 4 gives 0x3FFFFFFFC instead of
    // wrapping at 32 bits.
    std::vector<std::uint64_t> centres = {0, top, base, std::uint64_t{base} * 4};
    // accepted treats any number it does not list as type 17, so its range means nothing for an
    // unknown type.
    if (quarlin::testing::field_shape(type)) {
        centres.push_back(accepted(type, base).min);
        centres.push_back(accepted(type, base).max);
    }
    std::vector<std::uint64_t> values;
    // Covers centre - 40 to centre + 39, wrapping at both ends of the 64-bit range. That is wider
    // than the largest step, 32, so the multiples next to each limit are included.
    for (const std::uint64_t centre : centres)
        for (std::uint64_t d = 0; d < 80; ++d) values.push_back(centre - 40 + d);
    // The random shift, from 0 to 63, spreads the values over all magnitudes; unshifted, nearly
    // all of them would be far beyond every range but the 64-bit one.
    for (int i = 0; i < 64; ++i) values.push_back(random() >> (random() % 64));
    return values;
}

TEST(Diagnose, AgreesWithTheModelAndWithCheckRelocation) {
    // A fixed seed, so a failing combination comes up again on the next run.
    std::mt19937_64 random(18);
    // Bases of every remainder modulo 4, which matters for type 9, and two at the top of the
    // 32-bit range, where the limit of type 6 passes 32 bits: 0xFFFFFFFC + 0x3FFFC = 0x10003FFF8.
    std::vector<std::uint32_t> bases = {0,       1,       2,       3,           4,
                                        0x4C000, 0x4C001, 0x4C003, 0xFFFF'FFFC, 0xFFFF'FFFF};
    for (int i = 0; i < 6; ++i) bases.push_back(std::uint32_t(random()));
    // Includes unknown numbers both between the known types, 10 to 13, and after them, 18 to 20.
    for (std::uint32_t type = 0; type <= 20; ++type) {
        for (const std::uint32_t base : bases) {
            for (const std::uint64_t value : values_to_try(type, base, random)) {
                // In turn: room for exactly the widest field, room for one byte only, an offset at
                // the end, an image too short for four bytes, an empty image, and an offset so
                // large that adding a width to it would wrap.
                for (const auto& [size, offset] : {std::pair<std::size_t, std::size_t>{16, 8},
                                                   {16, 15},
                                                   {16, 16},
                                                   {3, 0},
                                                   {0, 0},
                                                   {16, ~std::size_t{0}}}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "type " << type << " base " << hex(base) << " value "
                                 << hex(value) << " size " << size << " offset " << hex(offset));
                    const auto got = quarlin::diagnose_relocation(size, offset, type, value, base);
                    const auto why = quarlin::testing::reason(size, offset, type, value, base);
                    ASSERT_EQ(got.has_value(), why.has_value());
                    ASSERT_EQ(got.has_value(),
                              !quarlin::check_relocation(size, offset, type, value, base));
                    ASSERT_EQ(quarlin::describe_relocation_failure(size, offset, type, value, base),
                              failure_line(size, offset, type, value, base));
                    if (!got) continue;
                    ASSERT_EQ(got->reason, *why);
                    if (*why == FailureReason::unknown_type) {
                        // An unknown type has no accepted values to report, so the three numbers
                        // are zero.
                        ASSERT_EQ(*got, (RelocationFailure{*why, 0, 0, 0}));
                        continue;
                    }
                    const auto range = accepted(type, base);
                    // Every other reason, outside_section included, carries the type's full range
                    // and step.
                    ASSERT_EQ(*got, (RelocationFailure{*why, range.min, range.max, range.step}));
                }
                // Where the field lies inside, a value passes exactly when it is one of the set.
                const auto got = quarlin::diagnose_relocation(16, 0, type, value, base);
                if (!quarlin::testing::field_shape(type)) continue;
                const auto range = accepted(type, base);
                // The comparison with range.min comes first, so the subtraction cannot wrap. For
                // type 9 at base 0x4C001 the set runs from 0x4C004 to 0x8C000 in steps of 4.
                const bool in_set = value >= range.min && value <= range.max &&
                                    (value - range.min) % range.step == 0;
                ASSERT_EQ(in_set, !got.has_value())
                    << "type " << type << " base " << hex(base) << " value " << hex(value);
                ASSERT_EQ(in_set, quarlin::check_relocation(16, 0, type, value, base).has_value());
            }
        }
    }
}

TEST(Diagnose, NamesTheValueFirstForAbs8) {
    // Offset 9 lies outside the 4-byte image in both calls. The value is reported first, and the
    // position only once the value fits in a byte.
    EXPECT_EQ(quarlin::diagnose_relocation(4, 9, 1, 0x100, 0),
              (RelocationFailure{FailureReason::out_of_range, 0, 0xFF, 1}));
    EXPECT_EQ(quarlin::diagnose_relocation(4, 9, 1, 0xFF, 0),
              (RelocationFailure{FailureReason::outside_section, 0, 0xFF, 1}));
    EXPECT_EQ(quarlin::describe_relocation_failure(4, 4, 1, 0xFF, 0),
              "Abs8 at offset 0x4: the 1-byte field ends past the 0x4-byte section");
}

// A REL entry's line: the line for S + A, for S where the field cannot be read, or the overflow.
TEST(FailureLines, RelEntriesDescribeTheSumWithTheAddendTheFieldHeld) {
    quarlin::testing::ListGenerator generate(77);
    for (int round = 0; round < 20'000; ++round) {
        const std::size_t size = generate.pick(20);
        const std::uint32_t base = generate.image_base();
        auto image = generate.image(size);
        // A field full of ones gives the largest addend its type can hold; for the 8-byte field
        // that is 2^64 - 1, so any nonzero value overflows.
        if (generate.pick(3) == 0) std::fill(image.begin(), image.end(), 0xFF);
        auto entry = generate.entry(size, base, true);
        // Read with base 0, because the addend is the field's scaled content alone; the image base
        // enters only when the sum is tested.
        const auto addend = quarlin::testing::value_to_reapply(image, entry.offset, entry.type, 0);
        // Puts the sum at the edge of overflow: for a nonzero addend, a pick of 0 makes it 2^64,
        // which wraps to 0, and a pick of 1 makes it 2^64 - 1, which just fits.
        if (addend && generate.pick(3) == 0) entry.value = 0 - *addend - generate.pick(2);
        std::string expected;
        if (!addend) {
            expected = failure_line(size, entry.offset, entry.type, entry.value, base);
        } else if (entry.value + *addend < entry.value) {
            // An unsigned sum smaller than one of its terms has wrapped: 5 + (2^64 - 1) gives 4.
            // This line takes precedence over whatever the wrapped sum would give.
            expected = std::string(quarlin::testing::kind_name(entry.type)) + " at offset " +
                       hex(entry.offset) + ": value " + hex(entry.value) + " plus addend " +
                       hex(*addend) + " overflows";
        } else {
            expected = failure_line(size, entry.offset, entry.type, entry.value + *addend, base);
        }
        SCOPED_TRACE(::testing::Message() << "round " << round);
        ASSERT_EQ(quarlin::describe_rel_relocation_failure(image, entry.offset, entry.type,
                                                           entry.value, base),
                  expected);
        // The same entry, checked as a list of one, must yield no failures exactly when its line
        // is empty.
        ASSERT_EQ(expected.empty(),
                  quarlin::check_rel_relocations(image, {&entry, 1}, base).empty());
    }
}

}  // namespace
