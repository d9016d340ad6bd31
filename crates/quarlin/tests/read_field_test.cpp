#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "before_a_hole.hpp"
#include "boundary_values.hpp"
#include "field_decoder.hpp"
#include "quarlin/quarlin.h"
#include "quarlin/relocation.hpp"

namespace {

using quarlin::ElfError;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t base = 0x4C000;
constexpr std::size_t max_offset = std::numeric_limits<std::size_t>::max();

Bytes le32(std::uint32_t word) {
    return {std::uint8_t(word), std::uint8_t(word >> 8), std::uint8_t(word >> 16),
            std::uint8_t(word >> 24)};
}

// The accepted type numbers, and rejected ones next to them and far off.
constexpr std::uint32_t accepted[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16, 17};
constexpr std::uint32_t rejected[] = {10, 11, 12, 13, 18, 19, 255, 0x8000'0000, 0xFFFF'FFFF};

struct Read {
    std::uint32_t type;
    Bytes image;
    std::size_t offset;
    std::uint32_t image_base;
    std::uint64_t value;
};

TEST(ReadField, GivesTheValueEveryTypesFieldStandsFor) {
    const Read cases[] = {
        {0, {}, 100, base, 0},  // never looks at the image
        {1, {0x11, 0x22, 0x33}, 2, base, 0x33},
        {2, {0x11, 0x22, 0x33}, 1, base, 0x3322},
        {3, le32(0xFFFA'BCDE), 0, base, 0xABCDE},
        {17, le32(0xFFFF'FFFF), 0, base, 0x1F'FFFF},
        {4, {0xEE, 0x78, 0x56, 0x34, 0x12}, 1, base, 0x1234'5678},
        {5, {8, 7, 6, 5, 4, 3, 2, 1}, 0, base, 0x0102'0304'0506'0708},
        {6, {0xFF, 0xFF}, 0, base, base + 4 * 0xFFFF},
        {6, {0x01, 0x00}, 0, 0xFFFF'FFFF, 0x1'0000'0003},  // past 2^32, as apply_relocation takes
        {7, le32(0xFFFF'FFFF), 0, base, 4 * 0x3'FFFF},
        {8, le32(0xFFF9'4048), 0, base, 327968},
        {9, le32(0xFFF1'F000), 0, base, 0x50000},
        {9, le32(0xFFF0'F000), 0, base, base},  // every field bit clear
        {9, le32(0x000F'0FFF), 0, base, base + 4 * 0xFFFF},
        // The base's low bits: the one multiple of 4 in [base + 4s, base + 4s + 3].
        {9, le32(0x0000'0FFF), 0, base + 2, 0x50000},
        {9, le32(0), 0, 1, 4},
        {9, le32(0), 0, 0xFFFF'FFFF, 0x1'0000'0000},
        {9, le32(0x000F'0FFF), 0, 0xFFFF'FFFD, 0x1'0003'FFFC},
        {14, {0xFF, 0xFF}, 0, base, 8 * 0xFFFF},
        {15, {0x01, 0x00}, 0, base, 16},
        {16, {0x00, 0x80}, 0, base, 32 * 0x8000},
    };
    for (const Read& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "type " << c.type << " image_base 0x" << std::hex << c.image_base);
        const auto value = quarlin::read_field(c.image, c.offset, c.type, c.image_base);
        ASSERT_TRUE(value.has_value()) << value.error();
        EXPECT_EQ(*value, c.value);
    }
}

TEST(ReadField, FailsAsApplyRelocationForRejectedTypesAndOutsideTheImage) {
    const Bytes eight(8, 0x5A), empty;
    for (const std::uint32_t type : rejected) {
        const auto read = quarlin::read_field(eight, 0, type, base);
        ASSERT_FALSE(read.has_value()) << type;
        Bytes image = eight;
        EXPECT_EQ(read.error(), quarlin::apply_relocation(image, 0, type, 0, base).error());
        EXPECT_EQ(read.error(),
                  ElfError::link("unknown Dazodavu relocation " + std::to_string(type)));
    }
    // Each accepted type at the first offset past the image's end, at one whose end wraps around
    // 2^64, and on an empty image; type 1 too, where apply_relocation reports the value instead.
    const ElfError outside = ElfError::link("relocation outside section");
    for (const std::uint32_t type : accepted) {
        if (type == 0) continue;
        const std::size_t width = quarlin::testing::field_shape(type)->width;
        for (const std::size_t offset : {8 - width + 1, max_offset - (width - 1), max_offset}) {
            const auto read = quarlin::read_field(eight, offset, type, base);
            ASSERT_FALSE(read.has_value()) << "type " << type << " offset " << offset;
            EXPECT_EQ(read.error(), outside);
        }
        ASSERT_FALSE(quarlin::read_field(empty, 0, type, base).has_value()) << type;
        EXPECT_TRUE(quarlin::read_field(eight, 8 - width, type, base).has_value()) << type;
    }
}

// Every value apply_relocation takes reads back as itself. A type takes only multiples of its
// scale (type 6: differences from the base), so stepping by the scale across a range a little
// wider than the field reaches every value it takes; the count of them, one per field content,
// shows that.
TEST(ReadField, ReadsBackEveryValueApplyRelocationTakes) {
    const struct {
        std::uint32_t type;
        std::uint64_t scale;
        std::uint64_t count;
    } types[] = {
        {1, 1, 0x100},      {2, 1, 0x1'0000},   {3, 1, 0x10'0000},  {6, 4, 0x1'0000},
        {7, 4, 0x4'0000},   {8, 4, 0x8'0000},   {9, 4, 0x1'0000},   {14, 8, 0x1'0000},
        {15, 16, 0x1'0000}, {16, 32, 0x1'0000}, {17, 1, 0x20'0000},
    };
    for (const std::uint32_t image_base : {0u, base + 2, 0xFFFF'FFFFu}) {
        for (const auto& t : types) {
            std::uint64_t first = 0;
            if (t.type == 6) first = image_base - std::min(image_base, 8u);
            if (t.type == 9) first = (image_base - std::min(image_base, 8u)) & ~3u;
            const std::uint64_t end = first + (t.count + 4) * t.scale;
            std::uint64_t taken = 0;
            Bytes image = le32(0xA5C3'5A3C);
            for (std::uint64_t value = first; value < end; value += t.scale) {
                if (!quarlin::apply_relocation(image, 0, t.type, value, image_base)) continue;
                ++taken;
                const auto read = quarlin::read_field(image, 0, t.type, image_base);
                if (!read || *read != value) {
                    FAIL() << "type " << t.type << " base 0x" << std::hex << image_base
                           << " value 0x" << value << " read back "
                           << (read ? ::testing::PrintToString(*read) : "an error");
                }
            }
            EXPECT_EQ(taken, t.count) << "type " << t.type << " base 0x" << std::hex << image_base;
        }
    }
}

// Types 0, 4 and 5, whose values are too many to scan: their edges and random values.
TEST(ReadField, ReadsBackWideAndEmptyFields) {
    std::mt19937_64 random(14);
    Bytes image(9, 0x77);
    std::vector<std::uint64_t> values = {0, 1, 0xFFFF'FFFF, 0x1'0000'0000, ~0ull};
    for (int i = 0; i < 1000; ++i) values.push_back(random() >> (random() % 64));
    for (const std::uint64_t value : values) {
        for (const std::uint32_t type : {4u, 5u}) {
            if (!quarlin::apply_relocation(image, 1, type, value, base)) continue;
            EXPECT_EQ(quarlin::read_field(image, 1, type, base), value) << type;
        }
        // Type 0 takes every value and stores none of it: it reads back as 0.
        ASSERT_TRUE(quarlin::apply_relocation(image, 1, 0, value, base));
        EXPECT_EQ(quarlin::read_field(image, 1, 0, base), 0u);
    }
}

// Re-applying what read_field gives succeeds and changes no byte: every content of the 1- and
// 2-byte fields and of the run field's bits, under bases with every pair of low bits.
TEST(ReadField, ReapplyingTheValueReadChangesNothingOverEveryShortField) {
    for (const std::uint32_t image_base : {0u, 1u, base + 2, 0xFFFF'FFFFu}) {
        for (const std::uint32_t type : {1u, 2u, 6u, 9u, 14u, 15u, 16u}) {
            const std::uint32_t contents = type == 1 ? 0x100 : 0x1'0000;
            for (std::uint32_t content = 0; content < contents; ++content) {
                // The run field's quantity spread over its two ranges, among set bits around it.
                const std::uint32_t word =
                    type == 9 ? 0xFFF0'F000 | (content & 0xF000) << 4 | (content & 0x0FFF)
                              : content | 0xC3A5'0000;
                Bytes image = le32(word);
                const Bytes before = image;
                const auto read = quarlin::read_field(image, 0, type, image_base);
                ASSERT_TRUE(read.has_value()) << read.error();
                const auto applied = quarlin::apply_relocation(image, 0, type, *read, image_base);
                if (!applied || image != before) {
                    FAIL() << "type " << type << " base 0x" << std::hex << image_base << " word 0x"
                           << word << " read 0x" << *read;
                }
            }
        }
    }
}

// Random images, offsets, types and bases against the tests' own decoder; whatever reads back
// re-applies without changing a byte.
TEST(ReadField, AgreesWithTheDecoderAndReappliesOnRandomImages) {
    std::mt19937_64 random(20261214);
    const auto pick = [&](std::uint64_t bound) { return random() % bound; };
    std::size_t reads = 0;
    for (int round = 0; round < 300'000; ++round) {
        const std::uint32_t type =
            pick(16) == 0 ? std::uint32_t(random()) : std::uint32_t(pick(20));
        const std::uint32_t image_base = pick(2) ? std::uint32_t(random()) : base + pick(4);
        Bytes image(pick(13));
        for (auto& byte : image) byte = std::uint8_t(random());
        const std::size_t offset = pick(8) == 0 ? max_offset - pick(8) : pick(14);
        SCOPED_TRACE(::testing::Message()
                     << "type " << type << " size " << image.size() << " offset " << offset
                     << " base 0x" << std::hex << image_base);

        const auto read = quarlin::read_field(image, offset, type, image_base);
        const auto expected = quarlin::testing::value_to_reapply(image, offset, type, image_base);
        if (!expected) {
            ASSERT_FALSE(read.has_value()) << "read 0x" << *read;
            const std::string message = quarlin::testing::field_shape(type)
                                            ? "relocation outside section"
                                            : "unknown Dazodavu relocation " + std::to_string(type);
            ASSERT_EQ(read.error(), ElfError::link(message));
            continue;
        }
        ++reads;
        ASSERT_TRUE(read.has_value()) << read.error();
        ASSERT_EQ(*read, *expected);
        const Bytes before = image;
        const auto applied = quarlin::apply_relocation(image, offset, type, *read, image_base);
        ASSERT_TRUE(applied.has_value()) << applied.error();
        ASSERT_EQ(image, before);
    }
    EXPECT_GT(reads, 50'000u);
}

// Every type at every offset near the end of images that end where pages with no access begin:
// a read of any byte past the end faults, so each value and each refusal comes from the image's
// own bytes. The C function too, which hands the same span on.
TEST(ReadField, ReadsNoByteOutsideTheImage) {
    std::mt19937_64 random(2027'01'03);
    std::vector<std::uint32_t> types(std::begin(accepted), std::end(accepted));
    types.insert(types.end(), std::begin(rejected), std::end(rejected));
    std::vector<std::size_t> sizes(18);
    std::iota(sizes.begin(), sizes.end(), 0);
    sizes.push_back(4096);
    for (const std::size_t size : sizes) {
        Bytes bytes(size);
        for (auto& byte : bytes) byte = std::uint8_t(random());
        const quarlin::testing::BeforeAHole held(bytes);
        const std::span<const std::uint8_t> image = held.image();
        std::vector<std::size_t> offsets;
        for (std::size_t back = 0; back <= std::min<std::size_t>(size, 9); ++back)
            offsets.push_back(size - back);
        for (std::size_t past = 1; past <= 9; ++past) {
            offsets.push_back(size + past);
            offsets.push_back(max_offset - (past - 1));
        }
        for (const std::uint32_t type : types) {
            for (const std::size_t offset : offsets) {
                SCOPED_TRACE(::testing::Message()
                             << "type " << type << " size " << size << " offset " << offset);
                const auto expected = quarlin::testing::value_to_reapply(bytes, offset, type, base);
                const auto read = quarlin::read_field(image, offset, type, base);
                ASSERT_EQ(read.has_value(), expected.has_value());
                if (expected) {
                    ASSERT_EQ(*read, *expected);
                }
                std::uint64_t value = 0x5A;
                const int status =
                    quarlin_read_field(image.data(), size, offset, type, base, &value, nullptr);
                ASSERT_EQ(status == 0, expected.has_value());
                ASSERT_EQ(value, expected.value_or(0x5A));
            }
        }
    }
}

// The description of each accepted type, written out, and what it must agree with: the tests'
// decoder for the field, and apply_relocation for the largest value.
TEST(RelocationInfo, DescribesEveryAcceptedType) {
    using enum quarlin::RelocationKind;
    using Info = quarlin::RelocationInfo;
    constexpr std::uint64_t all = ~0ull;
    const Info expected[] = {
        {None, "None", 0, 0, 1, false, all},
        {Abs8, "Abs8", 1, 0xFF, 1, false, 0xFF},
        {Abs16, "Abs16", 2, 0xFFFF, 1, false, 0xFFFF},
        {Field20, "Field20", 4, 0x000F'FFFF, 1, false, 0xF'FFFF},
        {Abs32, "Abs32", 4, 0xFFFF'FFFF, 1, false, 0xFFFF'FFFF},
        {Abs64, "Abs64", 8, all, 1, false, all},
        {ImageRel16Scaled4, "ImageRel16Scaled4", 2, 0xFFFF, 4, true, 0x3'FFFC},
        {Field18Scaled4, "Field18Scaled4", 4, 0x0003'FFFF, 4, false, 0xF'FFFC},
        {Field19Scaled4, "Field19Scaled4", 4, 0x0007'FFFF, 4, false, 0x1F'FFFC},
        {Run, "Run", 4, 0x000F'0FFF, 4, true, 0x3'FFFC},
        {Abs16Scaled8, "Abs16Scaled8", 2, 0xFFFF, 8, false, 0x7'FFF8},
        {Abs16Scaled16, "Abs16Scaled16", 2, 0xFFFF, 16, false, 0xF'FFF0},
        {Abs16Scaled32, "Abs16Scaled32", 2, 0xFFFF, 32, false, 0x1F'FFE0},
        {Field21, "Field21", 4, 0x001F'FFFF, 1, false, 0x1F'FFFF},
    };
    for (const Info& want : expected) {
        const std::uint32_t type = std::uint32_t(want.kind);
        SCOPED_TRACE(::testing::Message() << "type " << type);
        const std::optional<Info> info = quarlin::relocation_info(type);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(*info, want);
        const auto shape = quarlin::testing::field_shape(type);
        EXPECT_EQ(info->width, shape->width);
        EXPECT_EQ(info->mask, shape->owned);
        EXPECT_EQ(info->scale, quarlin::testing::value_of_content(type, 1, 0));
        EXPECT_EQ(info->image_relative, quarlin::testing::value_of_content(type, 0, base) == base);
        if (shape->width != 0) {  // type 0 has no field, and takes every value
            EXPECT_EQ(info->max_value, quarlin::testing::value_of_content(type, shape->owned, 0));
        }
        // The largest value passes and the next multiple of the scale does not.
        const std::uint64_t from = info->image_relative ? base : 0;
        Bytes image(8);
        EXPECT_TRUE(quarlin::apply_relocation(image, 0, type, from + info->max_value, base));
        if (info->max_value != all) {
            EXPECT_FALSE(quarlin::apply_relocation(image, 0, type,
                                                   from + info->max_value + info->scale, base));
        }
    }
    for (const std::uint32_t type : rejected)
        EXPECT_EQ(quarlin::relocation_info(type), std::nullopt);
}

// The README's example of a linker's own message, word for word.
std::string range_message(std::uint32_t type) {
    const std::optional<quarlin::RelocationInfo> info = quarlin::relocation_info(type);
    if (!info) return "unknown relocation type " + std::to_string(type);
    std::ostringstream text;
    text << info->name << " needs a ";
    if (info->scale == 1)
        text << "value";
    else
        text << "multiple of " << info->scale;
    text << " below " << (info->image_relative ? "the image base + " : "") << "0x" << std::hex
         << info->max_value + info->scale;
    return text.str();
}

TEST(RelocationInfo, WordsALinkersRangeMessage) {
    const std::pair<std::uint32_t, std::string_view> cases[] = {
        {3, "Field20 needs a value below 0x100000"},
        {1, "Abs8 needs a value below 0x100"},
        {8, "Field19Scaled4 needs a multiple of 4 below 0x200000"},
        {16, "Abs16Scaled32 needs a multiple of 32 below 0x200000"},
        {9, "Run needs a multiple of 4 below the image base + 0x40000"},
        {6, "ImageRel16Scaled4 needs a multiple of 4 below the image base + 0x40000"},
        {12, "unknown relocation type 12"},
    };
    for (const auto& [type, message] : cases) EXPECT_EQ(range_message(type), message);
}

TEST(RelocationKind, FindsEachKindByItsNameOnly) {
    for (const std::uint32_t type : accepted) {
        const auto info = quarlin::relocation_info(type);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(quarlin::relocation_kind(info->name), info->kind) << info->name;
    }
    const std::string_view others[] = {"",         "field20", "Field20 ",
                                       " Field20", "Field2",  "Field200",
                                       "Unknown",  "RUN",     std::string_view("Run\0", 4)};
    for (const std::string_view name : others) {
        EXPECT_EQ(quarlin::relocation_kind(name), std::nullopt) << '"' << name << '"';
    }
}

// Both work in constant expressions, so a table of a linker's own can be built from them.
static_assert(quarlin::relocation_info(3)->name == "Field20");
static_assert(quarlin::relocation_info(9)->mask == 0x000F'0FFF);
static_assert(!quarlin::relocation_info(12).has_value());
static_assert(quarlin::relocation_kind("Abs16Scaled32") == quarlin::RelocationKind::Abs16Scaled32);

}  // namespace
