// Each writer of every kernel set the processor runs, forced on the same lists, against
// apply_relocation one entry at a time; and each set's choice among them, at and around every
// step and size it decides by.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch_apply.hpp"
#include "batch_kernels.hpp"
#include "batch_lists.hpp"
#include "before_a_hole.hpp"
#include "kernel_sets.hpp"
#include "quarlin/relocation.hpp"

namespace {

using quarlin::Relocation;
using quarlin::detail::KernelSet;
using quarlin::detail::NamedWriter;
using quarlin::testing::base;
using quarlin::testing::BeforeAHole;
using quarlin::testing::Bytes;
using quarlin::testing::List;
using quarlin::testing::ListGenerator;
using quarlin::testing::LoopOutcome;
using quarlin::testing::one_by_one;

std::size_t width(std::uint32_t type) {
    return quarlin::testing::field_shape(type)->width;
}

enum class Shape {
    random,
    ascending,
    descending,
    packed,
    overlapping,
    packed_restarting,
    overlapping_past_zeros,
    one_type,
    one_type_packed,
};
constexpr Shape every_shape[] = {Shape::random,
                                 Shape::ascending,
                                 Shape::descending,
                                 Shape::packed,
                                 Shape::overlapping,
                                 Shape::packed_restarting,
                                 Shape::overlapping_past_zeros,
                                 Shape::one_type,
                                 Shape::one_type_packed};

// Valid entries laid out as linkers and hostile callers lay them out. Packed fields start again
// at 0 where the next would pass the end; overlapping ones share bytes with the field before, or
// repeat it; past zeros, a field of each eight overlaps the block's first across 1 to 6 entries
// of type 0. Lists of one type lie at random or packed.
List shaped(ListGenerator& generate, Shape shape, std::size_t length, std::size_t size) {
    const bool one_type = shape == Shape::one_type || shape == Shape::one_type_packed;
    List list = generate.list(length, size, base, false,
                              one_type ? std::optional(generate.accepted_type()) : std::nullopt);
    if (shape == Shape::one_type) {
        // Now and then an entry of another type, which the loops of one type must also write.
        if (length > 0 && generate.pick(2))
            list[generate.pick(length)] = generate.entry(size, base, false);
        return list;
    }
    if (shape == Shape::one_type_packed) shape = Shape::packed;
    if (shape == Shape::random) return list;
    std::ranges::sort(list, std::less{}, &Relocation::offset);
    if (shape == Shape::descending) std::ranges::reverse(list);
    std::size_t next = 0, zeros = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        Relocation& r = list[i];
        if (shape == Shape::overlapping_past_zeros) {
            const std::size_t lane = i % 8;
            if (lane == 0) zeros = 1 + generate.pick(6);
            if (lane >= 1 && lane <= zeros) r.type = 0;
            const Relocation& first = list[i - lane];
            const std::size_t moved =
                first.offset + generate.pick(std::max<std::size_t>(1, width(first.type)));
            if (lane == zeros + 1 && first.type != 0 && r.type != 0 &&
                moved + width(r.type) <= size)
                r.offset = moved;
        }
        if (r.type == 0) {
            // It never looks at its offset: in the image, just past it, or near the top.
            const std::size_t where = generate.pick(3);
            if (where == 1) r.offset = size + generate.pick(16);
            if (where == 2) r.offset = ~std::size_t{0} - generate.pick(64);
            continue;
        }
        if (shape == Shape::packed || shape == Shape::packed_restarting) {
            // Restarting: each eighth field starts back inside the one before, so that blocks of
            // eight ascend apart but not from the block before.
            if (shape == Shape::packed_restarting && i % 8 == 0 && next > 0)
                next -= 1 + generate.pick(std::min<std::size_t>(next, 3));
            if (next + width(r.type) > size) next = 0;
            r.offset = next;
            next += width(r.type);
        } else if (shape == Shape::overlapping && i > 0 && i % 3 == 0) {
            const std::size_t moved = list[i - 1].offset + generate.pick(4);
            if (moved + width(r.type) <= size) r.offset = moved;
        }
    }
    return list;
}

// Guard bytes on both sides of the image catch a writer that strays past either end.
constexpr std::size_t guard = 16;

// `write(image, place)` on a copy of `before` between guards, for each place 0-7 of the list in its
// buffer, so that it starts at every alignment within a cache line, must leave the image as the
// single calls do and the guards as they were.
void expect_at_every_place(const Bytes& before, const LoopOutcome& expected,
                           const std::function<void(std::span<std::uint8_t>, std::size_t)>& write) {
    for (std::size_t place = 0; place < 8; ++place) {
        SCOPED_TRACE(::testing::Message() << "list from entry " << place);
        Bytes buffer(guard + before.size() + guard, 0x5A);
        std::ranges::copy(before, buffer.begin() + guard);
        const std::span<std::uint8_t> image(buffer.data() + guard, before.size());
        write(image, place);
        ASSERT_TRUE(std::ranges::equal(image, expected.image));
        ASSERT_TRUE(std::ranges::all_of(std::span(buffer).first(guard),
                                        [](std::uint8_t b) { return b == 0x5A; }));
        ASSERT_TRUE(std::ranges::all_of(std::span(buffer).last(guard),
                                        [](std::uint8_t b) { return b == 0x5A; }));
    }
}

// The writer on `list` from each place in a buffer, and before holes.
void expect_writer_as_the_loop(const KernelSet& set, const NamedWriter& writer, const Bytes& before,
                               const List& list, const LoopOutcome& expected,
                               std::uint32_t image_base) {
    {
        SCOPED_TRACE(::testing::Message() << set.name << ", " << writer.name);
        expect_at_every_place(before, expected,
                              [&](std::span<std::uint8_t> image, std::size_t place) {
                                  List stored(place + list.size());
                                  std::ranges::copy(list, stored.begin() + std::ptrdiff_t(place));
                                  writer.write(image, std::span(stored).subspan(place), image_base);
                              });
        if (::testing::Test::HasFatalFailure()) return;
    }
    if (writer.write_beside != nullptr) {
        // The values beside the list, each entry's own value turned into another that writes
        // other bits, so that a writer reading the entries' values shows.
        SCOPED_TRACE(::testing::Message() << set.name << ", " << writer.name << ", values beside");
        expect_at_every_place(
            before, expected, [&](std::span<std::uint8_t> image, std::size_t place) {
                List stored(place + list.size());
                std::vector<std::uint64_t> values(place + list.size());
                for (std::size_t i = 0; i < list.size(); ++i) {
                    stored[place + i] = {list[i].offset, list[i].type, ~list[i].value};
                    values[place + i] = list[i].value;
                }
                writer.write_beside(image, std::span(stored).subspan(place), values.data() + place,
                                    image_base);
            });
        if (::testing::Test::HasFatalFailure()) return;
    }
    SCOPED_TRACE(::testing::Message()
                 << set.name << ", " << writer.name << ", image and list before holes");
    const BeforeAHole hole(before);
    const BeforeAHole list_hole(std::span(reinterpret_cast<const std::uint8_t*>(list.data()),
                                          list.size() * sizeof(Relocation)));
    const std::span held(reinterpret_cast<const Relocation*>(list_hole.image().data()),
                         list.size());
    writer.write(hole.image(), held, image_base);
    ASSERT_TRUE(std::ranges::equal(hole.image(), expected.image));
    if (writer.write_beside == nullptr) return;
    // Values before a hole too: a writer that reads past the last value faults.
    List turned = list;
    std::vector<std::uint64_t> values;
    for (Relocation& r : turned) {
        values.push_back(r.value);
        r.value = ~r.value;
    }
    const BeforeAHole beside_hole(before);
    const BeforeAHole turned_hole(std::span(reinterpret_cast<const std::uint8_t*>(turned.data()),
                                            turned.size() * sizeof(Relocation)));
    const BeforeAHole values_hole(std::span(reinterpret_cast<const std::uint8_t*>(values.data()),
                                            values.size() * sizeof(std::uint64_t)));
    writer.write_beside(
        beside_hole.image(),
        std::span(reinterpret_cast<const Relocation*>(turned_hole.image().data()), turned.size()),
        reinterpret_cast<const std::uint64_t*>(values_hole.image().data()), image_base);
    ASSERT_TRUE(std::ranges::equal(beside_hole.image(), expected.image));
}

void expect_every_writer_as_the_loop(const Bytes& before, const List& list,
                                     const LoopOutcome& expected, std::uint32_t image_base) {
    for (const KernelSet* set : quarlin::testing::kernel_sets_here()) {
        for (const NamedWriter& writer : set->writers) {
            expect_writer_as_the_loop(*set, writer, before, list, expected, image_base);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// Lengths around a block of eight, the seven blocks planned before the first is written, the 64
// steps sampled, lists that go round the ring of planned blocks twice and three times (15 and 23
// blocks) and the 256 entries of a block of tests; images from empty to past the first-level
// cache.
TEST(BatchWriters, EachWriterMatchesSingleCallsOnEveryLayout) {
    ListGenerator generate(2026'12'15);
    const std::size_t sizes[] = {0, 1, 7, 8, 9, 24, 4096, 65536};
    const std::size_t lengths[] = {0,  1,   2,   7,   8,   9,   33,  55,  56,  57,  63,  64, 65,
                                   66, 119, 120, 121, 128, 129, 183, 184, 185, 255, 256, 257};
    std::size_t applied = 0;
    for (const std::size_t size : sizes) {
        const Bytes before = generate.image(size);
        for (const std::size_t length : lengths) {
            for (const Shape shape : every_shape) {
                SCOPED_TRACE(::testing::Message()
                             << length << " entries on " << size << " bytes, shape " << int(shape));
                const std::uint32_t image_base = generate.image_base();
                const List list = shaped(generate, shape, length, size);
                const LoopOutcome expected = one_by_one(before, list, image_base);
                if (expected.failure) continue;  // the writers take lists that passed the tests
                ++applied;
                expect_every_writer_as_the_loop(before, list, expected, image_base);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
    EXPECT_GT(applied, 180u);
}

// Many short random lists of every shape.
TEST(BatchWriters, EachWriterMatchesSingleCallsOnRandomLists) {
    ListGenerator generate(4242);
    for (int round = 0; round < 3'000; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        const std::uint32_t image_base = generate.image_base();
        const Bytes before = generate.image(generate.pick(80));
        const List list = shaped(generate, every_shape[generate.pick(std::size(every_shape))],
                                 generate.pick(generate.pick(4) == 0 ? 140 : 20), before.size());
        const LoopOutcome expected = one_by_one(before, list, image_base);
        if (expected.failure) continue;
        expect_every_writer_as_the_loop(before, list, expected, image_base);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Entries `step` bytes apart, the first `first` steps of them `first_step` instead; Abs32 and
// Field20 in turn, two types of one width.
List stepping(std::size_t length, std::ptrdiff_t step, std::size_t first = 0,
              std::ptrdiff_t first_step = 0) {
    List list;
    std::size_t offset = std::size_t{1} << 40;  // room to step down from
    for (std::size_t i = 0; i < length; ++i) {
        list.push_back({offset, i % 2 == 0 ? 4u : 3u, 0});
        offset += std::size_t(i < first ? first_step : step);
    }
    return list;
}

// `list` with every entry of `type` but the one at `other`, if any, which is Abs16.
List of_type(List list, std::uint32_t type, std::size_t other = ~std::size_t{0}) {
    for (Relocation& r : list) r.type = type;
    if (other < list.size()) list[other].type = 2;
    return list;
}

TEST(BatchWriters, EachSetChoosesBySampledStepsTheirTypesAndTheImageSize) {
    constexpr std::size_t MiB = std::size_t{1} << 20;
    // What each set takes: eight entries a step with AVX-512, and the scalar set. For fields far
    // apart, the AVX-512 set takes the scalar windows up an image of at most 32 MiB with fewer
    // than a quarter of the steps down, the AVX2 set's four windows for a list longer than 32 MiB
    // whose steps go down or back and forth, and its own eight windows otherwise; all fetching
    // ahead.
    const struct {
        const char* what;
        std::size_t image_size;
        List list;
        std::string_view with_eight, scalar;
    } cases[] = {
        {"no entry", 64 * MiB, {}, "one type prefetching", "one type prefetching"},
        {"one entry", 64 * MiB, stepping(1, 0), "one type prefetching", "one type prefetching"},
        // A part of one type takes the loop with its field compiled in, whatever its steps.
        {"one type packed", 65536, of_type(stepping(65, 4), 4), "one type", "one type"},
        {"one type apart in 1 MiB", MiB, of_type(stepping(65, 4096), 5), "one type", "one type"},
        // Fetching ahead pays past the last-level cache, and before it where far steps go down.
        {"one type 4 KiB steps up in 32 MiB", 32 * MiB, of_type(stepping(65, 4096), 3), "one type",
         "one type"},
        {"one type 4 KiB steps down past 1 MiB", MiB + 1, of_type(stepping(65, -4096), 3),
         "one type prefetching", "one type prefetching"},
        {"one type 4 KiB steps down in 1 MiB", MiB, of_type(stepping(65, -4096), 3), "one type",
         "one type"},
        {"one type 4 KiB steps up past 32 MiB", 32 * MiB + 1, of_type(stepping(65, 4096), 3),
         "one type prefetching", "one type prefetching"},
        // 64 steps sampled of 299: from entry 0 to 1, 4 to 5, 9 to 10 and so on.
        {"one type but an entry the sample skips", 65536, of_type(stepping(300, 4), 4, 3),
         "one type", "one type"},
        {"one type but an entry sampled", 65536, of_type(stepping(300, 4), 4, 5),
         "eight windows reading ahead", "branch-free"},
        {"one type but the first entry", 65536, of_type(stepping(300, 4), 4, 0),
         "eight windows reading ahead", "branch-free"},
        {"steps of 7", 64 * MiB, stepping(65, 7), "eight windows reading ahead", "branch-free"},
        {"steps of 4, each word after the last", 65536, stepping(65, 4),
         "eight windows reading ahead", "branch-free"},
        {"steps of 3, into the word before", 65536, stepping(65, 3), "branch-free", "branch-free"},
        {"steps of 7 down", 64 * MiB, stepping(65, -7), "branch-free", "branch-free"},
        {"33 of 64 short steps apart", 65536, stepping(65, 0, 33, 4), "eight windows reading ahead",
         "branch-free"},
        {"32 of 64 short steps apart", 65536, stepping(65, 0, 32, 4), "branch-free", "branch-free"},
        {"steps of 8", 65536, stepping(65, 8), "eight windows", "windowed"},
        {"33 of 64 steps short", 65536, stepping(65, 64, 33, 4), "eight windows reading ahead",
         "branch-free"},
        {"32 of 64 steps short", 65536, stepping(65, 64, 32, 4), "eight windows", "windowed"},
        {"long steps in 64 KiB", 65536, stepping(65, 4096), "eight windows", "windowed"},
        // A start unlike the rest decides nothing: the sample is spread over the list.
        {"64 short steps first, then long", 64 * MiB, stepping(300, 4096, 64, 0),
         "eight windows prefetching", "windowed prefetching"},
        {"64 long steps first, then short", 65536, stepping(300, 4, 64, 4096),
         "eight windows reading ahead", "branch-free"},
        {"steps of 257 in 1 MiB", MiB, stepping(65, 257), "eight windows", "windowed"},
        {"steps of 257 past 1 MiB", MiB + 1, stepping(65, 257), "windowed prefetching",
         "windowed prefetching"},
        {"steps of 256 past 1 MiB", MiB + 1, stepping(65, 256), "eight windows", "windowed"},
        {"steps of 257 down past 1 MiB", MiB + 1, stepping(65, -257), "eight windows prefetching",
         "windowed prefetching"},
        {"33 of 64 steps long", MiB + 1, stepping(65, 8, 33, 1024), "windowed prefetching",
         "windowed prefetching"},
        {"32 of 64 steps long", MiB + 1, stepping(65, 100, 32, 1024), "eight windows", "windowed"},
        {"1 KiB steps in 32 MiB", 32 * MiB, stepping(65, 1024), "windowed prefetching",
         "windowed prefetching"},
        {"1 KiB steps past 32 MiB", 32 * MiB + 1, stepping(65, 1024), "eight windows prefetching",
         "windowed prefetching"},
        {"1 KiB steps down past 32 MiB", 32 * MiB + 1, stepping(65, -1024),
         "eight windows prefetching", "windowed prefetching"},
        {"49 of 64 long steps up past 1 MiB", MiB + 1, stepping(65, -1024, 49, 1024),
         "windowed prefetching", "windowed prefetching"},
        {"48 of 64 long steps up past 1 MiB", MiB + 1, stepping(65, -1024, 48, 1024),
         "eight windows prefetching", "windowed prefetching"},
        {"33 of 64 long steps up past 32 MiB", 32 * MiB + 1, stepping(65, -1024, 33, 1024),
         "eight windows prefetching", "windowed prefetching"},
        {"32 of 64 long steps up past 32 MiB", 32 * MiB + 1, stepping(65, -1024, 32, 1024),
         "eight windows prefetching", "windowed prefetching"},
        {"one long step past 32 MiB", 32 * MiB + 1, stepping(2, 1 << 20),
         "eight windows prefetching", "windowed prefetching"},
        // A list longer than 32 MiB, which outgrows the caches, past 32 MiB; one just within.
        {"a list of 32 MiB, 1 KiB steps up past 32 MiB", 32 * MiB + 1,
         stepping(32 * MiB / sizeof(Relocation), 1024), "eight windows prefetching",
         "windowed prefetching"},
        {"a longer list, 1 KiB steps up past 32 MiB", 32 * MiB + 1,
         stepping(32 * MiB / sizeof(Relocation) + 1, 1024), "eight windows prefetching",
         "prefetching"},
        {"a list of 32 MiB, 1 KiB steps down past 32 MiB", 32 * MiB + 1,
         stepping(32 * MiB / sizeof(Relocation), -1024), "eight windows prefetching",
         "windowed prefetching"},
        {"a longer list, 1 KiB steps down past 32 MiB", 32 * MiB + 1,
         stepping(32 * MiB / sizeof(Relocation) + 1, -1024), "four windows prefetching",
         "switched"},
        {"a longer list, 1 KiB steps down in 32 MiB", 32 * MiB,
         stepping(32 * MiB / sizeof(Relocation) + 1, -1024), "four windows prefetching",
         "windowed prefetching"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
#if defined(__x86_64__)
        EXPECT_EQ(quarlin::detail::avx512_kernels.writer_for(c.image_size, c.list).name,
                  c.with_eight);
#endif
        EXPECT_EQ(quarlin::detail::scalar_kernels.writer_for(c.image_size, c.list).name, c.scalar);
    }
}

#if defined(__x86_64__)
// The AVX2 set's choice: four entries a step for fields that lie apart, for packed fields that
// ascend apart (reading ahead), and for fields far apart on a large image (fetching ahead) but up
// an image of at most 32 MiB; for fields apart past 32 MiB, fetching ahead too; the scalar writers
// for close fields that do not ascend apart, for fields far apart up an image of at most 32 MiB
// with fewer than a quarter of the steps down, and for lists of one type.
TEST(BatchWriters, TheAvx2SetChoosesBySampledStepsTheirTypesAndTheImageSize) {
    constexpr std::size_t MiB = std::size_t{1} << 20;
    const struct {
        const char* what;
        std::size_t image_size;
        List list;
        std::string_view chosen;
    } cases[] = {
        {"no entry", 64 * MiB, {}, "one type prefetching"},
        {"one type packed", 65536, of_type(stepping(65, 4), 4), "one type"},
        {"one type past 1 MiB", MiB + 1, of_type(stepping(65, 4096), 3), "one type prefetching"},
        {"one type but an entry sampled", 65536, of_type(stepping(300, 4), 4, 5),
         "four windows reading ahead"},
        {"steps of 4, each word after the last", 65536, stepping(65, 4),
         "four windows reading ahead"},
        {"steps of 3, into the word before", 65536, stepping(65, 3), "branch-free"},
        {"steps of 7 down", 64 * MiB, stepping(65, -7), "branch-free"},
        {"steps of 8", 65536, stepping(65, 8), "four windows"},
        {"long steps in 64 KiB", 65536, stepping(65, 4096), "four windows"},
        {"steps of 64 in 32 MiB", 32 * MiB, stepping(65, 64), "four windows"},
        {"steps of 64 past 32 MiB", 32 * MiB + 1, stepping(65, 64), "four windows prefetching"},
        {"steps of 256 past 1 MiB", MiB + 1, stepping(65, 256), "four windows"},
        {"steps of 257 past 1 MiB", MiB + 1, stepping(65, 257), "prefetching"},
        {"steps of 257 in 32 MiB", 32 * MiB, stepping(65, 257), "prefetching"},
        {"steps of 257 past 32 MiB", 32 * MiB + 1, stepping(65, 257), "four windows prefetching"},
        {"steps of 257 down past 1 MiB", MiB + 1, stepping(65, -257), "four windows prefetching"},
        // Fields far apart up the image but for fewer than a quarter of the steps.
        {"49 of 64 long steps up past 1 MiB", MiB + 1, stepping(65, -1024, 49, 1024),
         "prefetching"},
        {"48 of 64 long steps up past 1 MiB", MiB + 1, stepping(65, -1024, 48, 1024),
         "four windows prefetching"},
        {"33 of 64 long steps up past 1 MiB", MiB + 1, stepping(65, -1024, 33, 1024),
         "four windows prefetching"},
        {"32 of 64 long steps up past 1 MiB", MiB + 1, stepping(65, -1024, 32, 1024),
         "four windows prefetching"},
        {"64 short steps first, then long", 64 * MiB, stepping(300, 4096, 64, 0),
         "four windows prefetching"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(quarlin::detail::avx2_kernels.writer_for(c.image_size, c.list).name, c.chosen);
    }
}
#endif

// Fields that come back to one offset across entries of type 0, within and between blocks of
// eight: an 8-byte image and a long list mostly of type 0 at offset 0, with a few fields at offset
// 0 too. Every step is 0 and type 0 ascends apart from any field, which the AVX-512 writer reading
// ahead mistook for fields apart; each writer, forced, and apply_relocations must give the single
// calls' bytes.
TEST(BatchWriters, FieldsRepeatingAnOffsetAcrossTypeZeroMatchSingleCalls) {
    ListGenerator generate(2027'01'03);
    const std::uint32_t field_types[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16, 17};
    for (int round = 0; round < 300; ++round) {
        const std::size_t length = 8 + generate.pick(generate.pick(4) == 0 ? 1000 : 120);
        // About one entry in `odds` a field, the rest type 0.
        const std::size_t odds = 4 + generate.pick(30);
        List list(length, Relocation{0, 0, 0});
        for (Relocation& r : list) {
            if (generate.pick(odds) != 0) continue;
            const std::uint32_t type = field_types[generate.pick(std::size(field_types))];
            r = {0, type, quarlin::testing::valid_value(type, generate.pick(~0ull), base)};
        }
        SCOPED_TRACE(::testing::Message() << "round " << round << ", " << length
                                          << " entries, one in " << odds << " a field");
        const Bytes before = generate.image(8);
        const LoopOutcome expected = one_by_one(before, list, base);
        ASSERT_FALSE(expected.failure.has_value());
        expect_every_writer_as_the_loop(before, list, expected, base);
        Bytes image = before;
        ASSERT_TRUE(quarlin::apply_relocations(image, list, base).has_value());
        ASSERT_TRUE(image == expected.image);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// apply_relocations itself on images either side of the 1 MiB and 32 MiB it decides by, with the
// lists that make it take each writer there; few, since each image is large.
TEST(BatchWriters, LargeImagesOnBothSidesOfEachSizeMatchSingleCalls) {
    ListGenerator generate(99);
    constexpr std::size_t MiB = std::size_t{1} << 20;
    for (const std::size_t size : {MiB, MiB + 1, 32 * MiB, 32 * MiB + 1}) {
        const Bytes before = generate.image(size);
        for (const std::size_t step : {std::size_t{0}, std::size_t{1031}}) {
            SCOPED_TRACE(::testing::Message() << size << " bytes, step " << step);
            List list = generate.list(5'000, size, base, false);
            std::ranges::sort(list, std::less{}, &Relocation::offset);
            // Random offsets in order, or steps of 1031 bytes with every third field overlapping
            // the one before.
            for (std::size_t i = 1; step != 0 && i < list.size(); ++i) {
                const std::size_t moved = list[i - 1].offset + (i % 3 ? step : generate.pick(4));
                if (list[i].type != 0 && moved + width(list[i].type) <= size)
                    list[i].offset = moved;
            }
            Bytes image = before;
            const auto result = quarlin::apply_relocations(image, list, base);
            const LoopOutcome expected = one_by_one(before, list, base);
            ASSERT_EQ(result.has_value(), !expected.failure.has_value());
            EXPECT_TRUE(image == (result ? expected.image : before));
        }
    }
}

// Every set's whole batch on lists whose first entries lie otherwise than the rest (packed then at
// random, far apart then packed, of one type then mixed), with a failure planted past the first
// thousand or none: the same result as single calls, and a failed list leaves the image as it was.
TEST(BatchWriters, EverySetMatchesSingleCallsOnListsWhoseStartMisleads) {
    ListGenerator generate(2027);
    constexpr std::size_t MiB = std::size_t{1} << 20;
    constexpr std::size_t part = 1024;
    std::size_t failed = 0, passed = 0;
    for (const std::size_t size : {std::size_t{65536}, 2 * MiB}) {
        const Bytes before = generate.image(size);
        for (const std::size_t length : {part - 1, part, part + 1, 3 * part + 65}) {
            for (int start = 0; start < 3; ++start) {
                SCOPED_TRACE(::testing::Message()
                             << length << " entries on " << size << " bytes, start " << start);
                List list =
                    shaped(generate, start == 1 ? Shape::packed : Shape::random, length, size);
                const List first = start == 0   ? shaped(generate, Shape::packed, 64, size)
                                   : start == 1 ? shaped(generate, Shape::ascending, 64, size)
                                                : shaped(generate, Shape::one_type, 64, size);
                std::ranges::copy(first, list.begin());
                // Past the first thousand where there are more.
                const std::size_t from = length > part ? part : 0;
                if (generate.pick(2)) list[from + generate.pick(length - from)] = {size, 4, 0};
                const LoopOutcome expected = one_by_one(before, list, base);
                (expected.failure ? failed : passed) += 1;
                for (const KernelSet* set : quarlin::testing::kernel_sets_here()) {
                    SCOPED_TRACE(set->name);
                    Bytes image = before;
                    const auto result = quarlin::detail::apply_with(*set, image, list, base);
                    ASSERT_EQ(result.has_value(), !expected.failure.has_value());
                    if (!result) {
                        EXPECT_EQ(result.error(), *expected.failure);
                    }
                    EXPECT_TRUE(image == (result ? expected.image : before));
                }
            }
        }
    }
    EXPECT_GT(failed, 4u);
    EXPECT_GT(passed, 4u);
}

}  // namespace
