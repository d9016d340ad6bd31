// apply_rel_relocations and check_rel_relocations against the model of rel_model.hpp: the addends
// of the image as it was, single calls in order, the first failure or every one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "batch_lists.hpp"
#include "kernel_sets.hpp"
#include "quarlin/quarlin.hpp"
#include "rel_apply.hpp"
#include "rel_model.hpp"

namespace {

using quarlin::BatchError;
using quarlin::ElfError;
using quarlin::Relocation;
using quarlin::testing::Bytes;
using quarlin::testing::List;
using quarlin::testing::ListGenerator;
using quarlin::testing::rel_failure;
using quarlin::testing::rel_list;
using quarlin::testing::rel_one_by_one;

constexpr std::uint32_t base = quarlin::testing::base;

// Applies `list` to a copy of `original` and compares image and error with the model.
void expect_as_model(const Bytes& original, const List& list, std::uint32_t image_base) {
    const auto expected = rel_one_by_one(original, list, image_base);
    Bytes image = original;
    const auto applied = quarlin::apply_rel_relocations(image, list, image_base);
    ASSERT_EQ(applied.has_value(), !expected.failure.has_value());
    if (!applied) {
        ASSERT_EQ(applied.error(), *expected.failure);
    }
    ASSERT_EQ(image, expected.image);
}

// Every failure the model finds, each against the image as it was.
std::vector<BatchError> all_failures(const Bytes& original, const List& list,
                                     std::uint32_t image_base) {
    std::vector<BatchError> failures;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (auto failure = rel_failure(original, list[i], image_base))
            failures.push_back({i, ElfError::link(std::move(*failure))});
    return failures;
}

TEST(RelLists, AddsTheAddendEachFieldHeldBeforeTheCall) {
    // An Abs32 field holding 0x10 and a Field18Scaled4 field holding 3 (an addend of 12), each
    // patched twice: the second entry reads the field as it was, not as the first left it.
    Bytes image = {0x10, 0, 0, 0, 0x03, 0, 0xFC, 0xFF};
    const List list = {{0, 4, 0x100}, {0, 4, 0x200}, {4, 7, 0x40}, {4, 7, 0x80}};
    ASSERT_TRUE(quarlin::apply_rel_relocations(image, list, base).has_value());
    EXPECT_EQ(image, (Bytes{0x10, 0x02, 0, 0, 0x23, 0, 0xFC, 0xFF}));
}

TEST(RelLists, FailuresNameTheEntryWithTheirExactMessage) {
    const Bytes original = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
    const struct {
        const char* what;
        Relocation entry;
        std::string message;
    } cases[] = {
        {"S + A passes 2^64 - 1",
         {0, 5, 1},
         "relocation value 0x1 plus addend 0xffffffffffffffff overflows"},
        {"S + A is 2^64 - 1", {0, 5, 0}, ""},
        {"a field past the end fails as for S", {8, 4, 0x4}, "relocation outside section"},
        {"S itself out of range",
         {8, 4, 0x1'0000'0000},
         "unrepresentable relocation type 4 value 0x100000000"},
        {"S + A out of range", {0, 2, 1}, "unrepresentable relocation type 2 value 0x10000"},
        {"Abs8 past the end names S", {10, 1, 7}, "unrepresentable relocation type 1 value 0x7"},
        {"an unknown type", {0, 12, 0}, "unknown Dazodavu relocation 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = original;
        const List list = {{8, 2, 0x1234}, c.entry};
        const auto applied = quarlin::apply_rel_relocations(image, list, base);
        const Bytes patched = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x34, 0x12};
        EXPECT_EQ(image, c.message.empty() ? patched : original);
        if (c.message.empty()) {
            EXPECT_TRUE(applied.has_value());
            EXPECT_TRUE(quarlin::check_rel_relocations(original, list, base).empty());
        } else {
            ASSERT_FALSE(applied.has_value());
            const BatchError expected{1, ElfError::link(c.message)};
            EXPECT_EQ(applied.error(), expected);
            EXPECT_EQ(quarlin::check_rel_relocations(original, list, base),
                      std::vector<BatchError>{expected});
        }
    }
}

TEST(RelLists, RefusesAListStoredInItsImage) {
    std::vector<Relocation> storage(4, Relocation{0, 0, 0});
    const std::span<std::uint8_t> image(reinterpret_cast<std::uint8_t*>(storage.data() + 1),
                                        2 * sizeof(Relocation));
    const Bytes before(image.begin(), image.end());
    const auto applied = quarlin::apply_rel_relocations(image, storage, base);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), (BatchError{1, ElfError::link("relocation list overlaps section")}));
    EXPECT_EQ(applied.error(), quarlin::apply_relocations(image, storage, base).error());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), before.begin()));
}

// Lists on images of every size up to 40 bytes, fields past the end, repeats of earlier fields.
TEST(RelLists, RandomListsMatchTheModelOnImagesOfEverySize) {
    ListGenerator generate(2929);
    for (int round = 0; round < 20'000; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        const std::size_t size = generate.pick(41);
        const std::uint32_t image_base = generate.image_base();
        // Fields of all ones and all zeros hold the addends at each type's limits.
        Bytes original = generate.image(size);
        if (generate.pick(4) == 0) std::fill(original.begin(), original.end(), 0xFF);
        if (generate.pick(8) == 0) std::fill(original.begin(), original.end(), 0x00);
        List list = rel_list(generate, original, generate.list(generate.pick(12), size, image_base),
                             image_base);
        if (!list.empty() && generate.pick(3) == 0)
            list.push_back(list[generate.pick(list.size())]);
        expect_as_model(original, list, image_base);
        const auto failures = all_failures(original, list, image_base);
        ASSERT_EQ(quarlin::check_rel_relocations(original, list, image_base), failures);
        const std::size_t limit = generate.pick(4);
        ASSERT_EQ(quarlin::check_rel_relocations(original, list, image_base, limit),
                  std::vector(failures.begin(),
                              failures.begin() + std::ptrdiff_t(std::min(limit, failures.size()))));
    }
}

// Lists around the 256-entry blocks and the 1024 entries kept on the stack, one failure placed
// anywhere, or none.
TEST(RelLists, LongListsMatchTheModel) {
    ListGenerator generate(1024);
    for (const std::size_t length : {255u, 256u, 257u, 1023u, 1024u, 1025u, 3000u}) {
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(::testing::Message() << length << " entries, round " << round);
            const std::size_t size = 64 + generate.pick(4096);
            const std::uint32_t image_base = generate.image_base();
            const Bytes original = generate.image(size);
            List list = generate.list(length, size, image_base, false);
            for (Relocation& r : list) {
                const auto addend =
                    quarlin::testing::value_to_reapply(original, r.offset, r.type, 0);
                r.value = r.value >= *addend ? r.value - *addend : 0;
            }
            if (round % 2 == 1) list[generate.pick(length)].value = ~std::uint64_t{0};
            expect_as_model(original, list, image_base);
            ASSERT_EQ(quarlin::check_rel_relocations(original, list, image_base),
                      all_failures(original, list, image_base));
        }
    }
}

// Long lists of the kinds each writer takes (fields anywhere, fields packed close, one type),
// whose later entries patch the fields of entries a thousand places before: across the 1024 sums
// kept on the stack, and the slices of entries with their sums that some writers take.
TEST(RelLists, LaterEntriesPatchEarlierFieldsAcrossSlices) {
    enum class Kind { anywhere, packed, one_type };
    ListGenerator generate(1025);
    for (const std::size_t length : {1024u, 1025u, 2049u, 3100u}) {
        for (const Kind kind : {Kind::anywhere, Kind::packed, Kind::one_type}) {
            SCOPED_TRACE(::testing::Message() << length << " entries, kind " << int(kind));
            const std::size_t size = 256 + generate.pick(512);
            const std::uint32_t image_base = generate.image_base();
            const Bytes original = generate.image(size);
            List list = generate.list(length, size, image_base, false,
                                      kind == Kind::one_type ? std::optional(4u) : std::nullopt);
            std::size_t next = 0;
            for (Relocation& r : list) {
                const std::size_t width = quarlin::testing::field_shape(r.type)->width;
                if (kind != Kind::packed || width == 0) continue;
                if (next + width > size) next = 0;
                r.offset = next;
                next += width;
            }
            for (std::size_t i = 1000; i < length; i += 1 + generate.pick(9))
                list[i] = list[i - 1000 + generate.pick(8)];
            for (Relocation& r : list) {
                const auto addend =
                    quarlin::testing::value_to_reapply(original, r.offset, r.type, 0);
                r.value = r.value >= *addend ? r.value - *addend : 0;
            }
            expect_as_model(original, list, image_base);
        }
    }
}

// Lists past 1024 entries over images of a few bytes up to 8 bytes an entry, on both sides of
// where the list is tested and written a chunk at a time from a copy of the image as it was:
// entries patch the fields of entries a thousand places before, in an earlier chunk, and a failure
// in the first chunk or a later one leaves the image as it was. Each kernel set the processor
// runs, and the process's own.
TEST(RelLists, LongListsOverSmallImagesMatchTheModelWithEachKernelSet) {
    ListGenerator generate(1026);
    for (const std::size_t length : {1025u, 2048u, 3001u}) {
        for (const std::size_t size :
             {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{40},
              length / 4 - 1, length / 4, length / 4 + 1, length, 8 * length}) {
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE(::testing::Message()
                             << length << " entries over " << size << " bytes, round " << round);
                const std::uint32_t image_base = generate.image_base();
                const Bytes original = generate.image(size);
                List list = generate.list(length, size, image_base, false);
                for (std::size_t i = 1000; i < length; i += 1 + generate.pick(9))
                    list[i] = list[i - 1000 + generate.pick(8)];
                for (Relocation& r : list) {
                    const auto addend =
                        quarlin::testing::value_to_reapply(original, r.offset, r.type, 0);
                    if (!addend)
                        r = {r.offset, 0, r.value};  // no field of its type fits the image
                    else
                        r.value = r.value >= *addend ? r.value - *addend : 0;
                }
                if (round != 0) {
                    const std::size_t at =
                        round == 1 ? generate.pick(1024) : 1024 + generate.pick(length - 1024);
                    // Each fails whatever its addend: a field past the end, a value too large for
                    // any addend, an unknown type.
                    const Relocation failing[] = {
                        {size, 4, 0}, {0, 2, 0x1'0000}, {0, 12, 0}, {0, 0xFFFF'FFFF, 0}};
                    list[at] = failing[generate.pick(std::size(failing))];
                }
                expect_as_model(original, list, image_base);
                const auto expected = rel_one_by_one(original, list, image_base);
                ASSERT_EQ(expected.failure.has_value(), round != 0);
                for (const auto* set : quarlin::testing::kernel_sets_here()) {
                    SCOPED_TRACE(set->name);
                    Bytes image = original;
                    const auto applied =
                        quarlin::detail::apply_rel_with(*set, image, list, image_base);
                    ASSERT_EQ(applied.has_value(), !expected.failure.has_value());
                    if (!applied) {
                        ASSERT_EQ(applied.error(), *expected.failure);
                    }
                    ASSERT_EQ(image, expected.image);
                }
            }
        }
    }
}

}  // namespace
