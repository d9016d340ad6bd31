// The C API against the C++ functions it mirrors: the same verdicts, values and messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "batch_lists.hpp"
#include "quarlin/quarlin.h"
#include "quarlin/quarlin.hpp"

namespace {

using quarlin::Relocation;
using quarlin::testing::ListGenerator;

// The largest size_t, the base for sizes, offsets and counts so near the top that adding a width
// or multiplying by an element size wraps.
constexpr std::size_t most = ~std::size_t{0};
// Larger than any index these lists can yield (the longest has 4099 entries), so a slot that still
// holds it was not written.
constexpr std::size_t untouched = 0xDEAD;

// Fills the whole message with '#' and leaves no terminator. A call that writes nothing keeps '#'
// at message[0], and the text may be read as a string only after a call that must have set it.
quarlin_error blank_error() {
    quarlin_error error;
    std::memset(error.message, '#', sizeof error.message);
    return error;
}

// Views the vector's own storage as the C struct without copying, which relies on both structs
// having the same layout. The pointer is good only until the vector reallocates or dies.
const quarlin_relocation* c_list(const std::vector<Relocation>& list) {
    return reinterpret_cast<const quarlin_relocation*>(list.data());
}

// The C++ result serves as the reference: each random list is checked once through C++, then
// through C with several capacities, since the room given may change only how many indices are
// stored, not the status, count or message.
TEST(CApiMirror, CheckRelocationsGivesTheCppFailures) {
    ListGenerator generate(41);
    for (int round = 0; round < 10'000; ++round) {
        const std::uint32_t image_base = generate.image_base();
        const std::size_t size = generate.pick(24);
        const auto list =
            generate.list(generate.pick(generate.pick(8) == 0 ? 300 : 9), size, image_base);
        const auto all = quarlin::check_relocations(size, list, image_base);
        // No room, room for one, an exact fit and three slots to spare. With no failures the list
        // shrinks to 0, 1, 0 and 3.
        for (const std::size_t capacity :
             {std::size_t{0}, std::size_t{1}, all.size(), all.size() + 3}) {
            SCOPED_TRACE(::testing::Message() << "round " << round << ", capacity " << capacity);
            // The extra slot lies past the capacity told to the call, so an index written one too
            // far lands there and is seen by the all_of below.
            std::vector<std::size_t> failed(capacity + 1, untouched);
            std::size_t count = untouched;
            quarlin_error error = blank_error();
            const int status = quarlin_check_relocations(
                size, c_list(list), list.size(), image_base,
                capacity == 0 ? nullptr : failed.data(), capacity, &count, &error);
            ASSERT_EQ(status != 0, !all.empty());
            // The count is the total number of failures, not the number stored: with five failures
            // and a capacity of 1 it is 5 while one index is written.
            ASSERT_EQ(count, all.size());
            const std::size_t shown = std::min(capacity, all.size());
            for (std::size_t i = 0; i < shown; ++i) ASSERT_EQ(failed[i], all[i].index);
            // Everything after the stored indices must be unwritten, the extra slot included. With
            // five failures and a capacity of 1, `shown` is 1 and failed[1] must still be 0xDEAD.
            ASSERT_TRUE(std::all_of(failed.begin() + std::ptrdiff_t(shown), failed.end(),
                                    [](std::size_t i) { return i == untouched; }));
            if (all.empty()) {
                // Success must leave the caller's error alone rather than clear it.
                ASSERT_EQ(error.message[0], '#');
            } else {
                // The message belongs to the first failing entry whatever the capacity, even when
                // no index could be stored.
                ASSERT_EQ(std::string_view(error.message), all[0].error.message());
            }
            // Without outputs, the same status.
            ASSERT_EQ(quarlin_check_relocations(size, c_list(list), list.size(), image_base,
                                                nullptr, 0, nullptr, nullptr) != 0,
                      !all.empty());
        }
    }
}

// One entry in N failing, on lists long enough to hold many: the indices, the count and the first
// message a loop of quarlin_check_relocation collects, whatever room the caller gives.
TEST(CApiMirror, CheckRelocationsGivesWhatALoopOfSingleChecksCollectsAtEveryDensity) {
    ListGenerator generate(44);
    for (const std::size_t every : {1, 2, 3, 4, 16, 63, 64, 65, 256, 1000}) {
        for (const std::size_t length : {64, 257, 1000, 4099}) {
            const std::uint32_t image_base = generate.image_base();
            const std::size_t size = 8 + generate.pick(1024);
            // The last argument is bounded by the smaller of `every` and `length`, so it stays
            // tied to the list when failures are rarer than entries, as with one in 1000 over 64.
            // The ASSERT_FALSE below demands at least one failure.
            const auto list = generate.with_failures(length, size, image_base, every,
                                                     generate.pick(std::min(every, length)));
            std::vector<std::size_t> looped;
            quarlin_error first = blank_error();
            for (std::size_t i = 0; i < list.size(); ++i) {
                const Relocation& r = list[i];
                // The error is passed only until the first failure has been collected; later
                // failures get a null pointer and so cannot replace the message kept in `first`.
                if (quarlin_check_relocation(size, r.offset, r.type, r.value, image_base,
                                             looped.empty() ? &first : nullptr) != 0)
                    looped.push_back(i);
            }
            ASSERT_FALSE(looped.empty());
            // Half of a single failure is 0, so sparse lists also run with no room; then only the
            // status, count and message are really compared.
            for (const std::size_t capacity : {std::size_t{1}, looped.size() / 2, looped.size()}) {
                SCOPED_TRACE(::testing::Message() << "one in " << every << " of " << length
                                                  << ", capacity " << capacity);
                std::vector<std::size_t> failed(capacity, untouched);
                std::size_t count = untouched;
                quarlin_error error = blank_error();
                ASSERT_NE(quarlin_check_relocations(size, c_list(list), list.size(), image_base,
                                                    failed.data(), capacity, &count, &error),
                          0);
                ASSERT_EQ(count, looped.size());
                // Reads `capacity` elements of `looped`, which is in bounds because no capacity
                // above exceeds looped.size().
                ASSERT_TRUE(std::equal(failed.begin(), failed.end(), looped.begin()));
                ASSERT_STREQ(error.message, first.message);
            }
        }
    }
}

// The indices may lie right before or right after the list in one array; sharing one element
// with it at either end is refused.
TEST(CApiMirror, CheckRelocationsTakesAFailedArrayThatTouchesTheList) {
    // `words` is the list's length in size_t units. The division must come out whole, or room +
    // words would not be the word where the list ends.
    constexpr std::size_t entries = 5, words = entries * sizeof(Relocation) / sizeof(std::size_t);
    constexpr std::size_t room = 4;
    // Type 12 is the one the expected message calls unknown, so `bad` fails by its type alone;
    // `good` must pass in the 8-byte image used below.
    const Relocation bad{0, 12, 0}, good{0, 0, 0};
    const Relocation pattern[entries] = {bad, good, bad, bad, good};
    const std::vector<std::size_t> expected = {0, 2, 3};
    // room words, the list, room words: the list's words start at `room`.
    std::vector<std::size_t> array(room + words + room, untouched);
    // Placing the list inside the size_t array puts both ranges in one allocation, where they can
    // be made to touch exactly or share exactly one word.
    std::memcpy(array.data() + room, pattern, sizeof pattern);
    const auto* list = reinterpret_cast<const quarlin_relocation*>(array.data() + room);
    // With `room` at 4 the list starts at word 4. A failed array from word 0 covers words 0 to 3
    // and only touches it; from word 1 it covers 1 to 4 and shares the list's first word.
    const struct {
        const char* what;
        std::size_t start;  // of the failed array, in words of `array`
        bool refused;
    } cases[] = {
        {"ending where the list starts", 0, false},
        {"starting where the list ends", room + words, false},
        {"its last index on the list's first word", 1, true},
        {"its first index on the list's last word", room + words - 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the margins are reset; the list between them is never rewritten, so damage from one
        // case would show in the comparison of the next as well.
        std::fill(array.begin(), array.begin() + room, untouched);
        std::fill(array.end() - room, array.end(), untouched);
        std::size_t count = untouched;
        quarlin_error error = blank_error();
        // Nonzero either way, because the list holds bad entries even when the arrays are
        // accepted. The count and message tell a refusal from a completed check.
        EXPECT_NE(quarlin_check_relocations(8, list, entries, 0, array.data() + c.start, room,
                                            &count, &error),
                  0);
        EXPECT_EQ(std::memcmp(array.data() + room, pattern, sizeof pattern), 0);
        if (c.refused) {
            EXPECT_EQ(count, 0u);
            EXPECT_STREQ(error.message, "failed indices overlap the list");
            continue;
        }
        EXPECT_EQ(count, expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), array.begin() + c.start));
        EXPECT_STREQ(error.message, "unknown Dazodavu relocation 12");
    }
}

TEST(CApiMirror, CheckRelocationGivesTheCppVerdict) {
    ListGenerator generate(42);
    for (int round = 0; round < 20'000; ++round) {
        const std::uint32_t image_base = generate.image_base();
        // Every fourth round claims an image near the largest size_t, where a bounds test that
        // adds a width to an offset could wrap. No such memory is needed, as the call takes only
        // the size.
        const std::size_t size = round % 4 == 0 ? most - generate.pick(4) : generate.pick(24);
        // The entry is drawn for at most 24 bytes even when the claimed size is huge.
        const Relocation r = generate.entry(std::min<std::size_t>(size, 24), image_base, true);
        const auto expected =
            quarlin::check_relocation(size, r.offset, r.type, r.value, image_base);
        quarlin_error error = blank_error();
        const int status =
            quarlin_check_relocation(size, r.offset, r.type, r.value, image_base, &error);
        ASSERT_EQ(status == 0, expected.has_value()) << "round " << round;
        if (!expected) {
            ASSERT_EQ(std::string_view(error.message), expected.error().message());
        }
    }
}

// Bad arguments: nothing is counted, and the message says why. With several at once, the list's
// refusal comes first, then the failed array's, then the overlap of the two, as the reference
// orders them.
TEST(CApiMirror, CheckRelocationsRefusesBadArguments) {
    // Every entry has the unknown type 12, so a call that went on to check the list would count 4.
    // A count of 0 therefore shows that it was refused first.
    std::vector<Relocation> list(4, Relocation{0, 12, 0});
    std::vector<std::size_t> failed(8, untouched);
    const auto* entries = c_list(list);
    auto* inside_list = reinterpret_cast<std::size_t*>(list.data()) + 2;
    // These two addresses lie 16 bytes below the top of the address space and belong to no object,
    // so the refusal has to come from arithmetic on them, before anything is read or written.
    const auto* top = reinterpret_cast<const quarlin_relocation*>(UINTPTR_MAX - 15);
    auto* top_failed = reinterpret_cast<std::size_t*>(UINTPTR_MAX - 15);
    // With 8-byte words, most / 4 is 2^62 - 1 elements, or 2^65 - 8 bytes, which wraps; most / 8
    // gives 2^64 - 8 bytes, which fits size_t but exceeds PTRDIFF_MAX. For the list, adding 1 to
    // most / sizeof(Relocation) likewise moves from the second refusal to the first.
    const struct {
        const char* what;
        const quarlin_relocation* list;
        std::size_t count;
        std::size_t* failed;
        std::size_t capacity;
        const char* message;
    } cases[] = {
        {"a NULL list", nullptr, 1, failed.data(), 8, "null list with nonzero count"},
        {"a count whose bytes wrap", entries, most / sizeof(Relocation) + 1, failed.data(), 8,
         "list count too large: its bytes overflow size_t"},
        {"a list above PTRDIFF_MAX", entries, most / sizeof(Relocation), failed.data(), 8,
         "list bytes above PTRDIFF_MAX"},
        {"a NULL failed array", entries, 4, nullptr, 1, "null failed with nonzero capacity"},
        {"a capacity whose bytes wrap", entries, 4, failed.data(), most / 4,
         "failed capacity too large: its bytes overflow size_t"},
        {"a failed array above PTRDIFF_MAX", entries, 4, failed.data(), most / 8,
         "failed bytes above PTRDIFF_MAX"},
        {"a failed array in the list", entries, 4, inside_list, 2,
         "failed indices overlap the list"},
        {"a failed array past the top", entries, 4, top_failed, 4,
         "failed ends past the end of the address space"},
        {"a NULL list and a NULL failed", nullptr, 1, nullptr, 1, "null list with nonzero count"},
        {"a wrapping count and a wrapping capacity in the list", entries,
         most / sizeof(Relocation) + 1, inside_list, most / 4,
         "list count too large: its bytes overflow size_t"},
        {"a list above PTRDIFF_MAX and a NULL failed", entries, most / sizeof(Relocation), nullptr,
         1, "list bytes above PTRDIFF_MAX"},
        {"a list past the top and a failed array too", top, 1, top_failed, 4,
         "list ends past the end of the address space"},
        {"a wrapping capacity in the list", entries, 4, inside_list, most / 4,
         "failed capacity too large: its bytes overflow size_t"},
        {"a failed array above PTRDIFF_MAX in the list", entries, 4, inside_list, most / 8,
         "failed bytes above PTRDIFF_MAX"},
    };
    // Some cases aim the failed array into the list itself, so a stray index would alter the list
    // and not `failed`; both are compared after each call.
    const std::vector<Relocation> before = list;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t count = untouched;
        quarlin_error error = blank_error();
        EXPECT_NE(
            quarlin_check_relocations(0, c.list, c.count, 0, c.failed, c.capacity, &count, &error),
            0);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(std::string_view(error.message), c.message);
        EXPECT_TRUE(list == before);
        EXPECT_TRUE(std::all_of(failed.begin(), failed.end(),
                                [](std::size_t i) { return i == untouched; }));
    }
    // An empty failed array may lie anywhere, and an empty list need not exist.
    std::size_t count = untouched;
    // With a capacity of 0 the pointer into the list is no overlap. The call fails because of its
    // four bad entries, and the count of 4 shows that they were checked.
    EXPECT_NE(quarlin_check_relocations(0, entries, 4, 0, inside_list, 0, &count, nullptr), 0);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(quarlin_check_relocations(0, nullptr, 0, 0, nullptr, 0, &count, nullptr), 0);
    EXPECT_EQ(count, 0u);
}

TEST(CApiMirror, ReadsWordsAsCpp) {
    std::mt19937_64 random(43);
    std::vector<std::uint8_t> image(16);
    for (auto& byte : image) byte = std::uint8_t(random());
    // Runs one read through both APIs at the same offset. Its assertions return from the lambda
    // only, so the remaining reads still run after a mismatch.
    const auto compare = [&](auto c_read, auto cpp_read, std::size_t offset) {
        using Word = decltype(*cpp_read(image, offset));
        // The type comes from the C++ result, so &value has the pointer type the matching C
        // function expects. 0x5A fits even the one-byte word and marks a value not written.
        std::remove_cvref_t<Word> value = 0x5A;
        quarlin_error error = blank_error();
        const auto expected = cpp_read(image, offset);
        const int status = c_read(image.data(), image.size(), offset, &value, &error);
        ASSERT_EQ(status == 0, expected.has_value()) << offset;
        if (expected) {
            EXPECT_EQ(value, *expected);
        } else {
            EXPECT_EQ(value, 0x5A);
            EXPECT_EQ(std::string_view(error.message), expected.error().message());
        }
        // Tried at every offset, so past the end of the image two things are wrong at once and the
        // null pointer must be the one reported.
        EXPECT_NE(c_read(image.data(), image.size(), offset, nullptr, &error), 0);
        EXPECT_EQ(std::string_view(error.message), "null result pointer");
    };
    const auto read_u8 = [](std::span<const std::uint8_t> bytes, std::size_t offset) {
        return quarlin::read_u8(bytes, offset);
    };
    const auto read_u16 = [](std::span<const std::uint8_t> bytes, std::size_t offset) {
        return quarlin::read_u16(bytes, offset);
    };
    const auto read_u64 = [](std::span<const std::uint8_t> bytes, std::size_t offset) {
        return quarlin::read_u64(bytes, offset);
    };
    // In 16 bytes a u8 fits up to offset 15, a u16 up to 14 and a u64 up to 8, so 0 to 19 crosses
    // each limit.
    for (std::size_t offset = 0; offset < 20; ++offset) {
        compare(quarlin_read_u8, read_u8, offset);
        compare(quarlin_read_u16, read_u16, offset);
        compare(quarlin_read_u64, read_u64, offset);
        // Offsets counted down from the top: for the first eight, offset + 8 wraps, as most + 8
        // gives 7, which would look like an end inside the image.
        compare(quarlin_read_u64, read_u64, most - offset);
    }
}

TEST(CApiMirror, DescribesTheTypesAsCpp) {
    std::vector<std::uint32_t> types;
    for (std::uint32_t type = 0; type <= 40; ++type) types.push_back(type);
    types.push_back(0xFFFF'FFFF);
    for (const std::uint32_t type : types) {
        SCOPED_TRACE(::testing::Message() << "type " << type);
        const std::optional<quarlin::RelocationInfo> expected = quarlin::relocation_info(type);
        struct quarlin_relocation_info info;
        // A known pattern in the struct, copied to `blank`, lets the memcmp below show that an
        // unknown type leaves the caller's struct as it was.
        std::memset(&info, 0x5A, sizeof info);
        const struct quarlin_relocation_info blank = info;
        const int status = quarlin_relocation_info(type, &info);
        EXPECT_NE(quarlin_relocation_info(type, nullptr), 0);
        ASSERT_EQ(status == 0, expected.has_value());
        if (!expected) {
            EXPECT_EQ(std::memcmp(&info, &blank, sizeof info), 0);
            continue;
        }
        EXPECT_EQ(info.type, type);
        EXPECT_EQ(std::string_view(info.name), expected->name);
        EXPECT_EQ(info.width, expected->width);
        EXPECT_EQ(info.mask, expected->mask);
        EXPECT_EQ(info.scale, expected->scale);
        // The C field must be exactly 1 for true, not just nonzero.
        EXPECT_EQ(info.image_relative, expected->image_relative ? 1 : 0);
        EXPECT_EQ(info.max_value, expected->max_value);
        // The name leads back to the number.
        std::uint32_t found = 0xDEAD;
        EXPECT_EQ(quarlin_relocation_kind(info.name, &found), 0);
        EXPECT_EQ(found, type);
        EXPECT_NE(quarlin_relocation_kind(info.name, nullptr), 0);
        std::string lower(info.name);
        // The cast matters because tolower is undefined for negative values other than EOF, and
        // plain char may be signed.
        for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        found = 0xDEAD;
        // Names match by exact case: the lowered spelling must be refused, and `found` must keep
        // its earlier value.
        EXPECT_NE(quarlin_relocation_kind(lower.c_str(), &found), 0);
        EXPECT_EQ(found, 0xDEADu);
    }
    // Near misses: a null and an empty name, stray spaces before or after, a shortened name and
    // different capitals. Each must be refused without writing `found`.
    const char* const others[] = {nullptr, "", "RUN", "Field20 ", " Abs8", "Field2", "Unknown"};
    for (const char* name : others) {
        std::uint32_t found = 0xDEAD;
        EXPECT_NE(quarlin_relocation_kind(name, &found), 0) << (name ? name : "NULL");
        EXPECT_EQ(found, 0xDEADu);
    }
}

TEST(CApiMirror, VersionIsTheHeaders) {
    // Compares what the function returns at run time with the macro this test was compiled
    // against.
    EXPECT_STREQ(quarlin_version(), QUARLIN_VERSION_STRING);
}

}  // namespace
