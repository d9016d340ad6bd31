/*
 * Checks that a batch of relocations patches an image exactly as applying its entries singly
 * would, and that a refused batch leaves the image untouched. Each test copies an image, hands it
 * with a list and a base to apply_relocations, which edits in place, then compares the bytes or
 * the BatchError with hand-written expectations, with one_by_one, or with both. The small tables
 * come first and tie one_by_one to literal results; the random and large lists further down rely
 * on it as their measure. SharedBuffer serves the cases where list and image occupy the same
 * memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "batch_lists.hpp"
#include "quarlin/relocation.hpp"

namespace {

using quarlin::BatchError;
using quarlin::ElfError;
using quarlin::Relocation;
using quarlin::testing::base;
using quarlin::testing::Bytes;
using quarlin::testing::far;
using quarlin::testing::List;
using quarlin::testing::ListGenerator;
using quarlin::testing::LoopOutcome;
using quarlin::testing::one_by_one;
const std::string outside = "relocation outside section";

// Little-endian words one after the other.
Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes bytes;
    // The lowest byte goes first, so 0x12FABCDE becomes DE BC FA 12 whatever the byte order of the
    // host.
    for (const std::uint32_t word : values)
        for (int i = 0; i < 4; ++i) bytes.push_back(std::uint8_t(word >> (8 * i)));
    return bytes;
}

// Recognisable bytes, so that a change anywhere shows.
Bytes numbered(std::size_t size) {
    Bytes image(size);
    // Since 7 is odd, the product takes 256 different low bytes before it repeats: the image
    // starts A5, A2, and no two bytes within 256 of each other are equal. A field written one
    // place off therefore shows.
    for (std::size_t i = 0; i < size; ++i) image[i] = std::uint8_t(0xA5 ^ (i * 7));
    return image;
}

// Takes the image by value, so the caller's copy stays as it was. The bytes must fit from the
// offset on, because std::copy overwrites and does not grow the vector.
Bytes with(Bytes image, std::size_t offset, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), image.begin() + std::ptrdiff_t(offset));
    return image;
}

// The hex digits come as text because the number reported is not always the entry's own value:
// type 6 with base + 4 * 0x10000 is reported as 10000, the scaled difference.
std::string unrepresentable(std::uint32_t type, std::string_view hex) {
    return "unrepresentable relocation type " + std::to_string(type) + " value 0x" +
           std::string(hex);
}

struct Patched {
    const char* what;
    Bytes before;
    List list;
    Bytes after;
};

TEST(ApplyRelocations, AppliesEveryEntryInListOrder) {
    // Several cases give another result if entries are swapped. On a word of ones, the half-word
    // 0x1234 at 2 gives 0x1234FFFF and the 20-bit field 0xABCDE then gives 0x123ABCDE; in the
    // other order the half-word comes last and leaves 0x1234BCDE. The run field covers only the
    // bits 0x000F0FFF, so writing base over a word of ones clears those and leaves 0xFFF0F000.
    const Patched cases[] = {
        {"empty list, empty image", {}, {}, {}},
        {"empty list", numbered(6), {}, numbered(6)},
        {"type 0 far beyond the end", numbered(4), {{far, 0, 1}, {100, 0, 2}}, numbered(4)},
        {"type 0 on an empty image", {}, {{0, 0, 0}, {far, 0, 7}}, {}},
        {"two fields of one word",
         words({0xFFFF'FFFF}),
         {{0, 3, 0xABCDE}, {3, 1, 0x12}},
         words({0x12FA'BCDE})},
        {"a word field over a half-word",
         words({0xFFFF'FFFF}),
         {{2, 2, 0x1234}, {0, 3, 0xABCDE}},
         words({0x123A'BCDE})},
        {"the half-word over the word field",
         words({0xFFFF'FFFF}),
         {{0, 3, 0xABCDE}, {2, 2, 0x1234}},
         words({0x1234'BCDE})},
        {"run fields over a whole word",
         words({0}),
         {{0, 4, 0xFFFF'FFFF}, {0, 9, base + 4 * 0xFFFF}, {0, 9, base}},
         words({0xFFF0'F000})},
        {"the same field twice, the later wins", words({0}), {{0, 4, 1}, {0, 4, 2}}, words({2})},
        {"a doubleword over an unaligned word",
         Bytes(10, 0xEE),
         {{1, 17, 0x1F'FFFF}, {2, 5, 0x0102'0304'0506'0708}},
         {0xEE, 0xFF, 8, 7, 6, 5, 4, 3, 2, 1}},
        {"whole fields side by side",
         Bytes(16, 0),
         {{0, 1, 0xAB},
          {1, 2, 0xCDEF},
          {3, 6, base + 8},
          {5, 14, 8 * 3},
          {7, 15, 16 * 4},
          {9, 16, 32 * 5},
          {11, 0, 0},
          {12, 4, 0x0403'0201}},
         {0xAB, 0xEF, 0xCD, 2, 0, 3, 0, 4, 0, 5, 0, 0, 1, 2, 3, 4}},
        {"word fields side by side",
         Bytes(16, 0xFF),
         {{0, 7, 4 * 0x1'2345},
          {4, 8, 4 * 0x5'4321},
          {8, 9, base + 4 * 0xABCD},
          {12, 17, 0x1'2345}},
         words({0xFFFD'2345, 0xFFFD'4321, 0xFFFA'FBCD, 0xFFE1'2345})},
        {"fields flush with the end",
         numbered(8),
         {{7, 1, 0x11}, {6, 2, 0x2233}, {4, 4, 0x4455'6677}},
         with(numbered(8), 4, {0x77, 0x66, 0x55, 0x44})},
    };
    for (const Patched& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = c.before;
        const auto result = quarlin::apply_relocations(image, c.list, base);
        // An ASSERT ends the whole test at the first refused case, since the image comparisons
        // after it would mean nothing.
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(image, c.after);
        // Holds one_by_one to the same hand-written bytes, so the tests that have no literal
        // result can lean on it.
        EXPECT_EQ(image, one_by_one(c.before, c.list, base).image);
    }
}

struct Rejected {
    const char* what;
    Bytes before;
    List list;
    // Counts every entry of the list, those of type 0 included: a type 0 entry followed by an
    // unknown type fails at 1, not 0.
    std::size_t index;
    std::string message;
};

TEST(ApplyRelocations, NamesTheFirstFailingEntryAndChangesNothing) {
    // Where an entry breaks two rules, the cases fix which one is reported. A type 6 entry with
    // value base + 2 at a far offset is reported for its value, not its place. A type 1 entry just
    // past the end also reports its value, 0x12, where wider fields give the outside message.
    const Rejected cases[] = {
        {"the first entry",
         numbered(8),
         {{0, 10, 0}, {0, 4, 1}},
         0,
         "unknown Dazodavu relocation 10"},
        {"in the middle, after entries that would write",
         numbered(8),
         {{0, 4, 1}, {4, 2, 0x10000}, {0, 4, 2}},
         1,
         unrepresentable(2, "10000")},
        {"the last entry", numbered(8), {{0, 4, 1}, {4, 4, 2}, {1, 5, 0}}, 2, outside},
        {"the first of several failures",
         numbered(8),
         {{0, 4, 1}, {0, 18, 0}, {9, 4, 1}},
         1,
         "unknown Dazodavu relocation 18"},
        {"only the bounds test catches it",
         numbered(8),
         {{0, 3, 0xABCDE}, {5, 3, 0xABCDE}},
         1,
         outside},
        {"a byte at the end reports its value",
         numbered(4),
         {{3, 1, 0x12}, {4, 1, 0x12}},
         1,
         unrepresentable(1, "12")},
        {"the value test before a bad offset",
         numbered(8),
         {{0, 5, 1}, {far, 6, base + 2}},
         1,
         unrepresentable(6, "2")},
        {"a scaled difference too large",
         numbered(8),
         {{0, 6, base + 4 * 0x10000}},
         0,
         unrepresentable(6, "10000")},
        {"a run value below the base",
         numbered(8),
         {{0, 9, base}, {4, 9, base - 4}},
         1,
         unrepresentable(9, "4bffc")},
        {"the largest type number on an empty image",
         {},
         {{0, 0, 0}, {0, 4294967295, 0}},
         1,
         "unknown Dazodavu relocation 4294967295"},
        {"a half-word on an empty image", {}, {{far, 0, 0}, {0, 2, 0}}, 1, outside},
        {"a word field on an image too short for it",
         numbered(3),
         {{0, 1, 1}, {0, 17, 1}},
         1,
         outside},
    };
    for (const Rejected& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = c.before;
        const auto result = quarlin::apply_relocations(image, c.list, base);
        ASSERT_FALSE(result.has_value());
        // The extra parentheses are needed: the preprocessor does not see braces as grouping, so
        // the comma inside them would split the macro's arguments.
        EXPECT_EQ(result.error(), (BatchError{c.index, ElfError::link(c.message)}));
        // The failure is optional and an empty one compares unequal to any error, so this also
        // fails if the single calls found nothing wrong.
        EXPECT_EQ(result.error(), one_by_one(c.before, c.list, base).failure);
        EXPECT_EQ(image, c.before);
    }
}

// A long valid list with bad entries planted at chosen places.
TEST(ApplyRelocations, FindsTheFirstFailureAnywhereInALongList) {
    const std::size_t size = 4096;
    List valid;
    // The remainder keeps offsets at 4092 or below, where four bytes still fit in 4096. With 1000
    // entries the last offset is 3996, so nothing wraps and no two fields overlap.
    for (std::size_t i = 0; i < 1000; ++i) valid.push_back({(i * 4) % (size - 3), 4, i});
    // Four bytes from 4094 would end at 4098, two past the image; the type and value are valid, so
    // the bounds test alone refuses it.
    const Relocation bad{size - 2, 4, 0};
    // Each row must ascend, because its front is taken as the expected index. The places crowd
    // around 256 and 512, and rows with several check that the earliest wins.
    const std::vector<std::vector<std::size_t>> plantings = {
        {0}, {1}, {255}, {256}, {257}, {511, 512}, {512, 999}, {700, 701, 702}, {999}};
    for (const auto& places : plantings) {
        SCOPED_TRACE(::testing::Message() << "first bad entry at " << places.front());
        List list = valid;
        for (const std::size_t place : places) list[place] = bad;
        Bytes image = numbered(size);
        const auto result = quarlin::apply_relocations(image, list, base);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), (BatchError{places.front(), ElfError::link(outside)}));
        EXPECT_EQ(image, numbered(size));
    }
    // The same list with nothing planted must pass, which shows that the failures above came from
    // the planted entries.
    Bytes image = numbered(size);
    ASSERT_TRUE(quarlin::apply_relocations(image, valid, base).has_value());
    EXPECT_EQ(image, one_by_one(numbered(size), valid, base).image);
}

TEST(ApplyRelocations, ShowsTheIndexAndTheErrorsDebugForm) {
    std::ostringstream shown;
    shown << BatchError{3, ElfError::link(outside)};
    EXPECT_EQ(shown.str(), R"(BatchError { index: 3, error: Link("relocation outside section") })");
    // The other tests compare whole errors, which proves something only if equality looks at each
    // part: here the index alone differs, and on the next line the kind of error, with the same
    // text.
    EXPECT_NE((BatchError{3, ElfError::link(outside)}), (BatchError{4, ElfError::link(outside)}));
    EXPECT_NE((BatchError{3, ElfError::link(outside)}), (BatchError{3, ElfError::tool(outside)}));
}

// One buffer that holds an image and its relocation list at once, as a section read in together
// with its relocations would: a run of entries, whose bytes the image is cut from.
class SharedBuffer {
  public:
    explicit SharedBuffer(std::size_t count) : entries_(count) {
        // Offsets cycle through 0, 8, up to 56, so an image of 60 bytes or more accepts every
        // entry, while an empty one fails at its first. The values differ from entry to entry.
        for (std::size_t i = 0; i < count; ++i) entries_[i] = {(i * 8) % 64, 4, 0xC0DE'0000 + i};
    }

    // Positions are in bytes, with the end excluded, whereas entries() counts whole relocations.
    // Viewing the entries through uint8_t is allowed by the aliasing rules, and both views alias
    // the same storage.
    std::span<std::uint8_t> bytes(std::size_t from, std::size_t to) {
        return {reinterpret_cast<std::uint8_t*>(entries_.data()) + from, to - from};
    }
    std::span<Relocation> entries(std::size_t first, std::size_t last) {
        return std::span(entries_).subspan(first, last - first);
    }
    // Copies the whole buffer, list and padding as well as image, so a stray write anywhere in it
    // shows in a comparison.
    Bytes snapshot() {
        const auto all = bytes(0, entries_.size() * sizeof(Relocation));
        return {all.begin(), all.end()};
    }

  private:
    // Sized once in the constructor and not resized afterwards; the spans handed out point into it
    // and would dangle if it were.
    std::vector<Relocation> entries_;
};

const std::string overlaps = "relocation list overlaps section";

// Measured before: entry 0 moved entry 1's offset after the tests had passed it, and the batch
// wrote a byte 4000 past the end of a 4096-byte image.
TEST(ApplyRelocations, RefusesAListStoredInItsImageBeforeAnyWrite) {
    // The extra entry makes up for the rounding of the division, so the buffer holds at least 8192
    // bytes. A write at offset 8095 would then land inside it, where the snapshot can show it.
    SharedBuffer buffer(8192 / sizeof(Relocation) + 1);
    const std::span<Relocation> list = buffer.entries(0, 2);
    // The list sits at the start of the image, so this doubleword lands on entry 1's offset field
    // and would turn its 0 into 8095. Entry 1 as stored is valid, so bounds tests made before any
    // write would not notice.
    list[0] = {sizeof(Relocation) + offsetof(Relocation, offset), 5, 4096 + 3999};
    list[1] = {0, 1, 0x5A};
    const Bytes before = buffer.snapshot();
    const auto result = quarlin::apply_relocations(buffer.bytes(0, 4096), list, base);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (BatchError{0, ElfError::link(overlaps)}));
    EXPECT_TRUE(buffer.snapshot() == before);
}

// A list that shares even one byte with the image is refused, naming its first entry with a byte
// in the image; one that only touches it, or an empty one, is applied as single calls would be.
TEST(ApplyRelocations, RefusesExactlyTheListsThatShareAByteWithTheImage) {
    constexpr std::size_t entry = sizeof(Relocation);
    const struct {
        const char* what;
        std::size_t image_from, image_to;  // bytes of the buffer
        std::size_t first, last;           // entries of the buffer
        // Counted from the start of the list, not of the buffer: a list of entries 10 to 14 whose
        // first byte is in the image is refused at 0. An image starting one byte before entry 5
        // touches the last byte of entry 4, hence 4. Empty means the overlap test lets the list
        // through.
        std::optional<std::size_t> refused_at;
    } cases[] = {
        {"the list inside the image", 0, 40 * entry, 2, 5, 0},
        {"the image inside the list", 10 * entry + 5, 10 * entry + 69, 0, 20, 10},
        {"the image inside one entry", 3 * entry + 1, 3 * entry + 2, 0, 5, 3},
        {"the list's last byte is the image's first", 5 * entry - 1, 17 * entry, 0, 5, 4},
        {"the image's last byte is the list's first", 0, 10 * entry + 1, 10, 15, 0},
        {"the list ends where the image starts", 5 * entry, 17 * entry, 0, 5, {}},
        {"the image ends where the list starts", 0, 10 * entry, 10, 15, {}},
        {"an empty image inside the list", 100, 100, 0, 10, {}},
        {"an empty list inside the image", 0, 40 * entry, 3, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new buffer for each case, because an applied list changes the bytes that the next case
        // would start from.
        SharedBuffer buffer(40);
        const std::span<std::uint8_t> image = buffer.bytes(c.image_from, c.image_to);
        const std::span<const Relocation> list = buffer.entries(c.first, c.last);
        const Bytes before = buffer.snapshot();
        const Bytes image_before(image.begin(), image.end());
        // Works on copies of both image and list, so it neither disturbs the shared buffer nor
        // sees its own writes come back as changed entries.
        const LoopOutcome expected = one_by_one(image_before, {list.begin(), list.end()}, base);
        const auto result = quarlin::apply_relocations(image, list, base);
        if (c.refused_at) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), (BatchError{*c.refused_at, ElfError::link(overlaps)}));
            EXPECT_EQ(buffer.snapshot(), before);
            continue;
        }
        // Passing the overlap test does not mean success: the empty image inside the list shares
        // no byte with it, yet entry 0 then fails its bounds test, as a single call would.
        ASSERT_EQ(result.has_value(), !expected.failure.has_value());
        if (!result) {
            EXPECT_EQ(result.error(), *expected.failure);
        }
        // Compares the whole buffer, so on success the bytes outside the image, the list among
        // them, must also be as before.
        EXPECT_EQ(buffer.snapshot(), result ? with(before, c.image_from, expected.image) : before);
    }
}

// The batch against apply_relocation one entry at a time on a copy: the same final image when
// every entry passes; else the same index and error, and the image as it was.
TEST(ApplyRelocations, RandomListsMatchSingleCallsInOrder) {
    // A fixed seed gives the same rounds on every run, so a round number in a failure message is
    // enough to find the list again.
    ListGenerator generate(20261215);
    std::size_t passed = 0, failed = 0, failed_late = 0;
    for (int round = 0; round < 30'000; ++round) {
        const std::uint32_t image_base = generate.image_base();
        const Bytes before = generate.image(generate.pick(24));
        const List list =
            generate.list(generate.pick(generate.pick(8) == 0 ? 40 : 9), before.size(), image_base);
        Bytes image = before;
        const auto result = quarlin::apply_relocations(image, list, image_base);
        const LoopOutcome expected = one_by_one(before, list, image_base);
        if (expected.failure) {
            ++failed;
            // Adds one when an earlier entry had already passed. Those are the rounds in which a
            // batch that wrote while testing would leave a changed image.
            failed_late += expected.failure->index > 0;
            ASSERT_FALSE(result.has_value()) << "round " << round;
            ASSERT_EQ(result.error(), *expected.failure) << "round " << round;
            ASSERT_EQ(image, before) << "round " << round;
        } else {
            ++passed;
            ASSERT_TRUE(result.has_value()) << "round " << round << ": " << result.error();
            ASSERT_EQ(image, expected.image) << "round " << round;
        }
    }
    // These floors keep the comparison from becoming hollow if the generator drifts towards lists
    // that nearly all pass, nearly all fail, or fail at entry 0.
    EXPECT_GT(passed, 5'000u);
    EXPECT_GT(failed, 5'000u);
    EXPECT_GT(failed_late, 2'000u);
}

// Large images: a list scattered over one is written by a pass that fetches ahead, one that
// walks it in order by the branch-free pass. Both match single calls, overlaps included.
TEST(ApplyRelocations, LargeImagesMatchSingleCallsInOrder) {
    ListGenerator generate(7);
    // Sorted, 20,000 entries over some 3 MiB lie about 157 bytes apart on average, while unsorted
    // ones jump much further. The 5 extra bytes give the image an end that is not a multiple of
    // eight.
    const std::size_t size = (std::size_t{3} << 20) + 5;
    const Bytes before = generate.image(size);
    const struct {
        const char* what;
        bool in_order;
        bool wild;
        std::optional<std::size_t> bad_at;
    } rounds[] = {
        {"scattered", false, false, {}},
        {"in order", true, false, {}},
        {"scattered, failing late", false, false, 19'000},
        {"in order, failing late", true, false, 19'999},
        {"scattered, failing early", false, true, {}},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.what);
        const std::uint32_t image_base = generate.image_base();
        List list = generate.list(20'000, size, image_base, round.wild);
        // Done before anything is planted: a later sort would carry the bad entry to the end of
        // the list, away from the index the test expects.
        if (round.in_order) std::ranges::sort(list, {}, &Relocation::offset);
        // Every 50th entry patches a field that overlaps the one before it.
        for (std::size_t i = 1; i < list.size(); i += 50)
            if (list[i - 1].offset + 11 <= size)
                list[i].offset = list[i - 1].offset + generate.pick(4);
        // A four-byte field from size - 3 ends one byte past the image, and its value of 0 fits,
        // so the bounds test is what refuses it.
        if (round.bad_at) list[*round.bad_at] = {size - 3, 17, 0};
        Bytes image = before;
        const auto result = quarlin::apply_relocations(image, list, image_base);
        const LoopOutcome expected = one_by_one(before, list, image_base);
        ASSERT_EQ(result.has_value(), !expected.failure.has_value());
        if (expected.failure) {
            EXPECT_EQ(result.error(), *expected.failure);
            // Beyond agreeing with the single calls, the failure must be the planted one, which
            // shows that all the entries before it were valid.
            if (round.bad_at) {
                EXPECT_EQ(result.error().index, *round.bad_at);
            }
            EXPECT_TRUE(image == before);  // not EXPECT_EQ: a failure would print megabytes
        } else {
            EXPECT_TRUE(image == expected.image);
        }
    }
}

// Empty and short lists on images on both sides of every size the batch decides by: the write
// pass for large images samples the steps between the first offsets, and fetches ahead by 32.
TEST(ApplyRelocations, ShortListsOnImagesOfEverySize) {
    ListGenerator generate(11);
    const std::size_t sizes[] = {0,
                                 1,
                                 8,
                                 4096,
                                 std::size_t{1} << 20,
                                 (std::size_t{1} << 20) + 1,
                                 (std::size_t{3} << 20) + 5};
    // A list of 65 entries has 64 steps between offsets, so 64, 65 and 66 lie on both sides of a
    // full sample; 32 and 33 do the same for the distance fetched ahead.
    const std::size_t lengths[] = {0, 1, 2, 3, 32, 33, 64, 65, 66, 257};
    for (const std::size_t size : sizes) {
        const Bytes before = generate.image(size);
        for (const std::size_t length : lengths) {
            for (const bool in_order : {false, true}) {
                SCOPED_TRACE(::testing::Message() << length << " entries on " << size
                                                  << " bytes, in order: " << in_order);
                List list = generate.list(length, size, base, false);
                if (in_order) std::ranges::sort(list, {}, &Relocation::offset);
                // An empty list as a linker passes one: no storage at all.
                const std::span<const Relocation> entries =
                    length == 0 ? std::span<const Relocation>{} : std::span(list);
                Bytes image = before;
                const auto result = quarlin::apply_relocations(image, entries, base);
                const LoopOutcome expected = one_by_one(before, list, base);
                // Asks for agreement rather than success, so the loop needs no special case for a
                // size and length whose list the single calls refuse.
                ASSERT_EQ(result.has_value(), !expected.failure.has_value());
                if (!result) {
                    EXPECT_EQ(result.error(), *expected.failure);
                }
                EXPECT_TRUE(image == (result ? expected.image : before));
            }
        }
    }
}

}  // namespace
