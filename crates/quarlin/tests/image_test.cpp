/*
 * Checks the helpers that round sizes and addresses up and that read and write little-endian bytes
 * in an image. Most tests run a table of cases, each pairing the arguments with the value or the
 * exact error message they must give. The cases crowd the edges: the last offset that fits, the
 * first that does not, and sums that wrap around 2^64. The fixed-width reads are also compared
 * with numbers assembled byte by byte here, and the last test reads back what it has written.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "quarlin/image.hpp"

namespace {

using quarlin::ElfError;

// The largest size_t; added to an offset or a value near it, even a small length wraps around to a
// small number.
constexpr std::size_t max_word = ~std::size_t{0};
constexpr std::string_view not_power = "non-power-of-two section alignment";
constexpr std::string_view overflow = "alignment overflow";
constexpr std::string_view address_overflow = "aligned address overflow";
constexpr std::string_view outside = "relocation outside section";

// Either the value a call must yield or the Link message it must fail with.
template <class T>
using Outcome = std::variant<T, std::string_view>;

// Returns void because the ASSERT macros return from the function they stand in. A failed one
// therefore ends only this check, and the caller's loop goes on to its next case.
template <class T>
void expect_outcome(const quarlin::Result<T>& result, const Outcome<T>& expected) {
    if (const T* value = std::get_if<T>(&expected)) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, *value);
    } else {
        // The streamed text is evaluated only if the assertion fails, that is, when there is a
        // value to dereference.
        ASSERT_FALSE(result.has_value()) << "yielded " << *result;
        EXPECT_EQ(result.error(),
                  ElfError::link(std::string(std::get<std::string_view>(expected))));
    }
}

struct AlignCase {
    std::size_t value;
    std::size_t alignment;
    Outcome<std::size_t> expected;
};

TEST(Align, RoundsUpToPowersOfTwoWithoutWrapping) {
    // The largest power of two a 64-bit size_t holds. Its only multiples in range are 0 and
    // itself, so 1 rounds up to it and anything above it overflows.
    constexpr std::size_t top = std::size_t{1} << 63;
    // The multiple of 16 at max_word - 15 is the last one: it stays as it is, while max_word - 14
    // would have to round up to 2^64.
    const AlignCase cases[] = {
        {0, 16, 0u},
        {1, 16, 16u},
        {16, 16, 16u},
        {17, 16, 32u},
        {max_word, 1, max_word},
        {12345, 1, 12345u},
        {0, 0, not_power},
        {5, 3, not_power},
        {5, 6, not_power},
        {5, max_word, not_power},
        {max_word, 3, not_power},  // the alignment is judged before the sum could overflow
        {max_word - 15, 16, max_word - 15},
        {max_word - 14, 16, overflow},
        {max_word, 2, overflow},
        {0, top, 0u},
        {1, top, top},
        {top, top, top},
        {top + 1, top, overflow},
        {max_word, top, overflow},
    };
    for (const AlignCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "align(" << c.value << ", " << c.alignment << ")");
        expect_outcome(quarlin::align(c.value, c.alignment), c.expected);
    }
}

struct AlignAddressCase {
    std::uint32_t address;
    std::size_t alignment;
    Outcome<std::uint32_t> expected;
};

TEST(AlignAddress, StaysInsideTheThirtyTwoBitAddressSpace) {
    // The rounded address must fit 32 bits, even where size_t could hold it: 0xFFFF'FFF1 rounds up
    // to 2^32 and fails. With an alignment of 2^32 or more, only address 0 passes.
    const AlignAddressCase cases[] = {
        {311516, 16, 311520u},
        {311520, 16, 311520u},
        {0xFFFF'FFF0, 16, 0xFFFF'FFF0u},
        {0xFFFF'FFF1, 16, address_overflow},
        {0xFFFF'FFFF, 1, 0xFFFF'FFFFu},
        {0xFFFF'FFFF, 2, address_overflow},
        {0, std::size_t{1} << 32, 0u},
        {1, std::size_t{1} << 32, address_overflow},
        {0, std::size_t{1} << 63, 0u},
        {0xFFFF'FFFF, std::size_t{1} << 63, address_overflow},  // never "alignment overflow"
        {7, 0, not_power},
        {7, 12, not_power},
    };
    for (const AlignAddressCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "align_address(" << c.address << ", " << c.alignment << ")");
        expect_outcome(quarlin::align_address(c.address, c.alignment), c.expected);
    }
}

TEST(AlignAddress, PassesAlignErrorsOnUnchanged) {
    // None of these is a power of two, so both calls fail and both have an error to compare.
    for (std::size_t alignment : {std::size_t{0}, std::size_t{3}, max_word}) {
        EXPECT_EQ(quarlin::align_address(100, alignment).error(),
                  quarlin::align(100, alignment).error());
    }
}

TEST(ReadU32, ReadsLittleEndianWordsAtAnyOffsetInside) {
    EXPECT_EQ(quarlin::read_u32(std::array<std::uint8_t, 4>{0x00, 0xF0, 0xF0, 0xFF}, 0),
              0xFFF0'F000u);
    EXPECT_EQ(quarlin::read_u32(std::array<std::uint8_t, 4>{0xDE, 0xBC, 0xFA, 0xFF}, 0),
              0xFFFA'BCDEu);

    const std::array<std::uint8_t, 8> eight{1, 2, 3, 4, 5, 6, 7, 8};
    // Each step drops the lowest byte and takes in the next one at the top: offset 1 covers the
    // bytes 2, 3, 4, 5 and gives 0x0504'0302.
    const std::uint32_t words[] = {0x0403'0201, 0x0504'0302, 0x0605'0403, 0x0706'0504, 0x0807'0605};
    for (std::size_t offset = 0; offset <= 4; ++offset)
        EXPECT_EQ(quarlin::read_u32(eight, offset), words[offset]) << "offset " << offset;
}

TEST(ReadU32, FailsWhenTheWordDoesNotLieInside) {
    // The spans in the table point into these vectors, which must outlive it.
    const std::vector<std::uint8_t> eight(8), three(3), empty;
    const struct {
        std::span<const std::uint8_t> image;
        std::size_t offset;
    } cases[] = {
        {eight, 5},
        {eight, 8},
        {eight, 9},
        {eight, max_word},
        {eight, max_word - 2},  // the end would wrap around to 1
        {three, 0},
        {empty, 0},
        {three, max_word},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "size " << c.image.size() << " offset " << c.offset);
        expect_outcome(quarlin::read_u32(c.image, c.offset), Outcome<std::uint32_t>(outside));
    }
}

// read_u8, read_u16, read_u32 and read_u64 in one table of offsets: inside, each gives the
// little-endian number of its bytes; from the first offset where a byte falls outside (its end
// wrapping around 2^64 included), "relocation outside section".
template <class Word>
void expect_reads(std::span<const std::uint8_t> image,
                  quarlin::Result<Word> (*read)(std::span<const std::uint8_t>, std::size_t)) {
    constexpr std::size_t width = sizeof(Word);
    // At max_word - width + 1 the end is exactly 2^64, which wraps to 0 and would pass a plain
    // check of offset + width against the size.
    const std::size_t offsets[] = {0, 1, 3, 4, 5, 7, 8, 9, max_word - width + 1, max_word};
    for (const std::size_t offset : offsets) {
        SCOPED_TRACE(::testing::Message()
                     << "width " << width << " size " << image.size() << " offset " << offset);
        // Subtracts rather than adds, so this check cannot wrap itself; the first comparison keeps
        // the subtraction from going below zero. With 8 bytes and width 4, offset 4 leaves 4 and
        // fits, offset 5 leaves 3 and does not.
        if (offset > image.size() || image.size() - offset < width) {
            expect_outcome(read(image, offset), Outcome<Word>(outside));
            continue;
        }
        std::uint64_t expected = 0;
        // The byte is widened before the shift, which reaches 56 for the last byte of a 64-bit
        // word, too far for an int.
        for (std::size_t i = 0; i < width; ++i)
            expected |= std::uint64_t{image[offset + i]} << 8 * i;
        expect_outcome(read(image, offset), Outcome<Word>(Word(expected)));
    }
}

TEST(ReadUn, ReadLittleEndianNumbersOfEveryWidthInsideOnly) {
    const std::vector<std::uint8_t> nine{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xF0};
    // One byte shorter than nine, so a 64-bit word fits here at offset 0 only, but in nine at 0
    // and 1.
    const std::vector<std::uint8_t> eight(nine.begin(), nine.end() - 1), one{0x80}, empty;
    for (const std::span<const std::uint8_t> image :
         {std::span(nine), std::span(eight), std::span(one), std::span(empty)}) {
        expect_reads<std::uint8_t>(image, quarlin::read_u8);
        expect_reads<std::uint16_t>(image, quarlin::read_u16);
        expect_reads<std::uint32_t>(image, quarlin::read_u32);
        expect_reads<std::uint64_t>(image, quarlin::read_u64);
    }
    EXPECT_EQ(quarlin::read_u64(eight, 0), 0xEFCD'AB89'6745'2301u);
    EXPECT_EQ(quarlin::read_u16(nine, 7), 0xF0EFu);
}

// A write either changes exactly its range or, failing, nothing at all.
struct WriteCase {
    std::size_t size;
    std::size_t offset;
    std::size_t length;
    // Whether the whole range lies inside; an empty range fits up to and including offset == size,
    // but not beyond.
    bool fits;
};

TEST(Write, CopiesAllOrNothing) {
    const WriteCase cases[] = {
        {8, 4, 4, true},  {8, 5, 4, false},        {8, 0, 8, true},         {8, 0, 9, false},
        {8, 0, 0, true},  {8, 8, 0, true},         {8, 9, 0, false},        {0, 0, 0, true},
        {0, 0, 1, false}, {8, max_word, 2, false}, {8, max_word, 0, false}, {8, 7, 1, true},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "size " << c.size << " offset " << c.offset << " length " << c.length);
        std::vector<std::uint8_t> image(c.size);
        // Old bytes count up from 0xA0 and new ones from 0x10. At these sizes the two never share
        // a value, so a byte wrongly copied or wrongly kept shows.
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t(0xA0 + i);
        std::vector<std::uint8_t> bytes(c.length);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(0x10 + i);

        const auto before = image;
        const auto result = quarlin::write(image, c.offset, bytes);
        if (!c.fits) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), ElfError::link(std::string(outside)));
            // Catches a partial copy: 4 bytes at offset 5 of 8 could have filled bytes 5 to 7
            // before running out.
            EXPECT_EQ(image, before);
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error();
        for (std::size_t i = 0; i < image.size(); ++i) {
            // The first comparison guards the subtraction, and no sum of offset and length is
            // formed that could wrap.
            const bool in_range = i >= c.offset && i - c.offset < c.length;
            EXPECT_EQ(image[i], in_range ? bytes[i - c.offset] : before[i]) << "byte " << i;
        }
    }
}

TEST(Write, ThenReadU32RoundTrips) {
    std::array<std::uint8_t, 7> image{};
    const std::array<std::uint8_t, 4> bytes{0x78, 0x56, 0x34, 0x12};
    // The image is not cleared between rounds, so each write overlaps the one before and must
    // replace its bytes. Offset 3 is the last where 4 bytes fit in 7.
    for (std::size_t offset = 0; offset <= 3; ++offset) {
        ASSERT_TRUE(quarlin::write(image, offset, bytes).has_value());
        EXPECT_EQ(quarlin::read_u32(image, offset), 0x1234'5678u);
    }
}

}  // namespace
