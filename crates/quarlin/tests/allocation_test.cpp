/*
 * Measures what the library's C++ and C calls allocate, by reading process-wide counters that the
 * replaced operator new raises, before and after each call. Successful calls are expected to cost
 * nothing, save for one buffer when a long REL list is applied, and a single failure costs one
 * allocation for its message. Lists and images are built before a measurement starts, so that
 * their own storage is not counted. The last test raises the shared out_of_memory flag, which
 * makes operator new throw, and must lower it before anything else allocates.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "allocation_counter.hpp"
#include "quarlin/quarlin.h"
#include "quarlin/quarlin.hpp"

using quarlin::testing::allocated_bytes;
using quarlin::testing::allocations;
using quarlin::testing::out_of_memory;

namespace {

// How many allocations `call` makes.
template <class F>
std::size_t allocations_of(F&& call) {
    // The counter is never reset, so only the difference means anything. It takes in whatever runs
    // inside `call`, expectations included: one that fails builds its own message and raises the
    // count.
    const std::size_t before = allocations.load();
    call();
    return allocations.load() - before;
}

TEST(Allocation, SuccessfulCallsAllocateNothing) {
    std::array<std::uint8_t, 16> image{};
    const std::array<std::uint8_t, 4> bytes{1, 2, 3, 4};
    // One valid entry for each accepted type number, as {type, value}. At offset 4 of the 16-byte
    // image even the 8-byte field of type 5 fits, ending at byte 12.
    const struct {
        std::uint32_t type;
        std::uint64_t value;
    } relocations[] = {{0, 0},     {1, 0xFF},    {2, 0xFFFF}, {3, 0xABCDE},   {4, 0xFFFF'FFFF},
                       {5, ~0ull}, {6, 0x50000}, {7, 0x100},  {8, 0x50120},   {9, 0x50000},
                       {14, 0x80}, {15, 0x100},  {16, 0x200}, {17, 0x1F'FFFF}};
    const std::size_t counted = allocations_of([&] {
        // The reads and the write end exactly at the image's last byte: 12 + 4, 15 + 1, 14 + 2 and
        // 8 + 8 all make 16, the largest end that is still inside.
        bool all_ok =
            quarlin::align(17, 16).has_value() && quarlin::align_address(311516, 16).has_value() &&
            quarlin::read_u32(image, 12).has_value() &&
            quarlin::write(image, 12, bytes).has_value() &&
            quarlin::read_u8(image, 15).has_value() && quarlin::read_u16(image, 14).has_value() &&
            quarlin::read_u64(image, 8).has_value() &&
            quarlin::relocation_kind("Field21").has_value();
        for (const auto& r : relocations) {
            // The call stands left of `&& all_ok`, so it runs even after an earlier failure; the
            // other way round, the first failure would skip the remaining calls.
            all_ok =
                quarlin::apply_relocation(image, 4, r.type, r.value, 0x4C000).has_value() && all_ok;
            // The base differs from the 0x4C000 used for writing. Only success is asked of the
            // read here, not the value it gives back.
            all_ok = quarlin::read_field(image, 4, r.type, 0x4C002).has_value() && all_ok;
            all_ok =
                quarlin::check_relocation(16, 4, r.type, r.value, 0x4C000).has_value() && all_ok;
            all_ok = quarlin::relocation_info(r.type).has_value() && all_ok;
        }
        EXPECT_TRUE(all_ok);
    });
    EXPECT_EQ(counted, 0u);
}

// The counter must see an allocation where there is one, or the test above proves nothing.
TEST(Allocation, FailureAllocatesOnlyItsMessage) {
    std::array<std::uint8_t, 4> image{};
    const struct {
        const char* what;
        // A plain function pointer, so the lambdas below cannot capture; the image reaches them as
        // an argument instead.
        std::size_t (*count)(std::span<std::uint8_t>);
    } failures[] = {
        {"unrepresentable",
         [](std::span<std::uint8_t> image) {
             return allocations_of([&] {
                 EXPECT_FALSE(quarlin::apply_relocation(image, 0, 9, ~0ull, 0).has_value());
             });
         }},
        {"unknown",
         [](std::span<std::uint8_t> image) {
             return allocations_of([&] {
                 EXPECT_FALSE(quarlin::apply_relocation(image, 0, 4294967295, 0, 0).has_value());
             });
         }},
        {"outside",
         [](std::span<std::uint8_t> image) {
             // Type 5 takes a 64-bit value, which a four-byte image cannot hold at any offset.
             return allocations_of(
                 [&] { EXPECT_FALSE(quarlin::apply_relocation(image, 1, 5, 0, 0).has_value()); });
         }},
        {"read_field, unknown",
         [](std::span<std::uint8_t> image) {
             return allocations_of(
                 [&] { EXPECT_FALSE(quarlin::read_field(image, 0, 10, 0).has_value()); });
         }},
        {"read_field, outside",
         [](std::span<std::uint8_t> image) {
             // Offset 4 is the end of the four-byte image, so not even a single byte can be read
             // there.
             return allocations_of(
                 [&] { EXPECT_FALSE(quarlin::read_field(image, 4, 1, 0).has_value()); });
         }},
        {"read_u64",
         [](std::span<std::uint8_t> image) {
             return allocations_of([&] { EXPECT_FALSE(quarlin::read_u64(image, 0).has_value()); });
         }},
        {"alignment",
         [](std::span<std::uint8_t>) {
             // The next multiple of 2^40 from 1 is 2^40 itself, which the 32-bit result cannot
             // hold.
             return allocations_of(
                 [] { EXPECT_FALSE(quarlin::align_address(1, std::size_t{1} << 40).has_value()); });
         }},
    };
    for (const auto& failure : failures) EXPECT_EQ(failure.count(image), 1u) << failure.what;
}

// The batch: nothing on success, however long the list; on failure only the first failing
// entry's message, wherever it comes.
TEST(Allocation, BatchAllocatesOnlyTheFailingEntrysMessage) {
    std::array<std::uint8_t, 4096> image{};
    // Entries are {offset, type, value}. The last one passes despite its huge offset, because type
    // 0 is not held to the image's bounds.
    const quarlin::Relocation every_type[] = {
        {4, 0, 0},     {4, 1, 0xFF},    {4, 2, 0xFFFF}, {4, 3, 0xABCDE},    {4, 4, 0xFFFF'FFFF},
        {4, 5, ~0ull}, {4, 6, 0x50000}, {4, 7, 0x100},  {4, 8, 0x50120},    {4, 9, 0x50000},
        {4, 14, 0x80}, {4, 15, 0x100},  {4, 16, 0x200}, {4, 17, 0x1F'FFFF}, {~0ull, 0, 1}};
    std::array<quarlin::Relocation, 2000> long_list{};
    // The remainder is at most 4092, so a four-byte field always ends by 4096. Entry 1023 lands on
    // 4092 and entry 1024 on 4096 % 4093 = 3, so later fields are unaligned and overlap earlier
    // ones.
    for (std::size_t i = 0; i < long_list.size(); ++i) long_list[i] = {(i * 4) % 4093, 4, i};
    const auto count = [&](std::span<const quarlin::Relocation> list, bool passes) {
        return allocations_of([&] {
            EXPECT_EQ(quarlin::apply_relocations(image, list, 0x4C000).has_value(), passes);
        });
    };
    EXPECT_EQ(count(every_type, true), 0u);
    EXPECT_EQ(count(long_list, true), 0u);
    EXPECT_EQ(count({}, true), 0u);
    // Nor does checking a list that passes, whatever the limit.
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, ~std::size_t{0}}) {
        using List = std::span<const quarlin::Relocation>;
        for (const List list : {List(every_type), List(long_list), List{}}) {
            EXPECT_EQ(
                allocations_of([&] {
                    EXPECT_TRUE(
                        quarlin::check_relocations(image.size(), list, 0x4C000, limit).empty());
                }),
                0u);
        }
    }
    // Each row breaks one entry: type 12 is not accepted, ~0ull does not fit 32 bits, and a
    // two-byte field at 4095 would end at 4097.
    const struct {
        const char* what;
        std::size_t index;
        quarlin::Relocation bad;
    } failures[] = {
        {"unknown, last", 1999, {0, 12, 0}},
        {"unrepresentable, early", 3, {0, 4, ~0ull}},
        {"outside, in the middle", 1000, {4095, 2, 0}},
    };
    for (const auto& failure : failures) {
        // The good entry is put back after the run, so that each run has a single bad one. Were
        // entry 3 left bad, the third run would stop there and never reach entry 1000.
        const quarlin::Relocation kept = std::exchange(long_list[failure.index], failure.bad);
        EXPECT_EQ(count(long_list, false), 1u) << failure.what;
        long_list[failure.index] = kept;
    }
}

// With a limit of k, the first k failures of a list as long as one likes cost what the k alone
// cost: no message is built past them, and no storage grows with the rest of the list. The C
// function, which counts them all into the caller's array, builds the first message alone.
TEST(Allocation, CheckRelocationsPaysForTheFailuresWithinTheLimitOnly) {
    std::vector<quarlin::Relocation> list(200'000);
    // Every entry fails, in one of two ways: a third start at 4096, the end of the image, and the
    // rest have the rejected type 12. The number of failures in any prefix is therefore its
    // length.
    for (std::size_t i = 0; i < list.size(); ++i)
        list[i] = i % 3 == 0 ? quarlin::Relocation{4096, 4, 0} : quarlin::Relocation{0, 12, i};
    // Gives {failures found, allocations, bytes}. Freeing the returned failures changes neither
    // counter, so the result may be dropped at once.
    const auto cost = [](std::span<const quarlin::Relocation> entries, std::size_t limit) {
        const std::size_t allocations_before = allocations.load();
        const std::size_t bytes_before = allocated_bytes.load();
        const std::size_t found = quarlin::check_relocations(4096, entries, 0, limit).size();
        return std::array{found, allocations.load() - allocations_before,
                          allocated_bytes.load() - bytes_before};
    };
    for (const std::size_t limit :
         {std::size_t{1}, std::size_t{2}, std::size_t{64}, std::size_t{257}, std::size_t{5000}}) {
        // The baseline: a list of just `limit` entries, checked without a limit. The whole list
        // under that limit must match it in bytes too, which would show storage sized by the
        // 200,000 entries even if the number of allocations stayed the same.
        const auto within = cost(std::span(list).first(limit), ~std::size_t{0});
        EXPECT_EQ(within[0], limit);
        EXPECT_EQ(cost(list, limit), within) << "limit " << limit;
    }
    // The extra parentheses keep the comma of the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ(cost(list, 0), (std::array<std::size_t, 3>{0, 0, 0}));
    for (const std::size_t capacity : {std::size_t{0}, std::size_t{20}, list.size()}) {
        // Allocated before the counter is read below, so the caller's array is not charged to the
        // C function.
        std::vector<std::size_t> failed(capacity);
        std::size_t count = 0;
        quarlin_error error;
        const std::size_t allocations_before = allocations.load();
        // The C++ entries are passed as C ones without a copy, which needs both structs to keep
        // the same layout.
        EXPECT_NE(quarlin_check_relocations(
                      4096, reinterpret_cast<const quarlin_relocation*>(list.data()), list.size(),
                      0, failed.data(), capacity, &count, &error),
                  0);
        EXPECT_EQ(allocations.load() - allocations_before, 1u) << "capacity " << capacity;
        // The count covers all failures, even those for which `failed` has no room.
        EXPECT_EQ(count, list.size());
    }
}

// The C API adds nothing to a successful call; a failure still allocates only its message, which
// the caller's quarlin_error receives.
TEST(Allocation, CApiAllocatesOnlyAFailuresMessage) {
    std::array<std::uint8_t, 16> image{};
    const std::array<std::uint8_t, 4> bytes{1, 2, 3, 4};
    const quarlin_relocation list[] = {{0, 3, 0xABCDE}, {4, 9, 0x50000}, {8, 5, ~0ull}};
    std::uint32_t word = 0;
    std::uint64_t aligned = 0;
    std::uint32_t address = 0;
    // Receives the batch's failing index, and in the check call serves both as the one-element
    // index array and as the count. Its value is not read.
    std::size_t failed_index = 0;
    quarlin_error error;
    const std::size_t succeeding = allocations_of([&] {
        // The C calls return 0 on success. With | each of them runs and any nonzero result is
        // kept, while || would stop at the first failure. The order of the operands is not fixed,
        // so none may rely on another having run.
        const int failed =
            quarlin_apply_relocation(image.data(), image.size(), 0, 17, 0x1F'FFFF, 0, &error) |
            quarlin_apply_relocations(image.data(), image.size(), list, 3, 0x4C000, &failed_index,
                                      &error) |
            quarlin_read_field(image.data(), image.size(), 4, 9, 0x4C000, &aligned, &error) |
            quarlin_read_u32(image.data(), image.size(), 12, &word, &error) |
            quarlin_write(image.data(), image.size(), 12, bytes.data(), bytes.size(), &error) |
            quarlin_align(17, 16, &aligned, &error) |
            quarlin_align_address(311516, 16, &address, &error) |
            quarlin_check_relocation(16, 0, 17, 0x1F'FFFF, 0, &error) |
            quarlin_check_relocations(image.size(), list, 3, 0x4C000, &failed_index, 1,
                                      &failed_index, &error) |
            quarlin_read_u64(image.data(), image.size(), 8, &aligned, &error);
        EXPECT_EQ(failed, 0);
    });
    EXPECT_EQ(succeeding, 0u);
    EXPECT_EQ(allocations_of([&] {
                  EXPECT_NE(
                      quarlin_apply_relocation(image.data(), image.size(), 0, 3, ~0ull, 0, &error),
                      0);
              }),
              1u);
}

// REL lists: nothing up to 1024 entries, one buffer of at most 8 bytes an entry beyond; a failure
// adds only its message.
TEST(Allocation, RelListsAllocateOneBufferBeyond1024Entries) {
    std::vector<std::uint8_t> image(4096);
    const auto list_of = [](std::size_t length) {
        std::vector<quarlin::Relocation> list(length);
        for (std::size_t i = 0; i < length; ++i) list[i] = {(i * 4) % 4093, 4, i};
        return list;
    };
    // 2^32, one more than the largest number a four-byte field holds.
    const quarlin::Relocation bad = {8, 4, 0x1'0000'0000};
    // 1024 and 1025 stand on either side of the length from which a buffer is needed.
    for (const std::size_t length : {0u, 1u, 1024u, 1025u, 5000u, 20000u}) {
        SCOPED_TRACE(length);
        auto list = list_of(length);
        const std::size_t buffers = length > 1024 ? 1 : 0;
        const std::size_t bytes_before = allocated_bytes.load();
        EXPECT_EQ(allocations_of([&] {
                      EXPECT_TRUE(quarlin::apply_rel_relocations(image, list, 0).has_value());
                  }),
                  buffers);
        // The sums (1025 and 5000 entries), or the copy of the image that takes their place.
        EXPECT_LE(allocated_bytes.load() - bytes_before, 8 * length);
        // Checking needs no buffer at any of these lengths, unlike applying.
        for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, ~std::size_t{0}}) {
            EXPECT_EQ(
                allocations_of([&] {
                    EXPECT_TRUE(quarlin::check_rel_relocations(image, list, 0, limit).empty());
                }),
                0u);
        }
        // An empty list has no middle entry to replace.
        if (length == 0) continue;
        list[length / 2] = bad;
        // The buffer is paid for even when the list is refused, so a long list costs two
        // allocations here and a short one costs one.
        EXPECT_EQ(allocations_of([&] {
                      EXPECT_FALSE(quarlin::apply_rel_relocations(image, list, 0).has_value());
                  }),
                  buffers + 1);
    }
}

TEST(Allocation, ReasonsAndLinesAllocateOnlyTheCppString) {
    // The REL forms add what the field already holds. With all bits set, type 4 plus 0 is
    // 0xFFFF'FFFF and still fits, while type 5 plus 1 passes the 64-bit limit and fails.
    const std::uint8_t image[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    char line[160];
    quarlin_relocation_failure why;
    const quarlin_relocation list[] = {{0, 5, 1}, {0, 4, 0x1'0000'0000}};
    const auto ignore = [](void*, std::size_t, const quarlin_error*) { return 0; };
    EXPECT_EQ(allocations_of([&] {
                  EXPECT_TRUE(quarlin::diagnose_relocation(4, 0, 4, ~0ull, 0).has_value());
                  EXPECT_TRUE(quarlin::describe_relocation_failure(4, 0, 4, 1, 0).empty());
                  EXPECT_TRUE(quarlin::describe_rel_relocation_failure(image, 0, 4, 0, 0).empty());
                  EXPECT_EQ(quarlin_diagnose_relocation(4, 0, 4, ~0ull, 0, &why), 1);
                  EXPECT_GT(quarlin_describe_relocation_failure(4, 0, 4, ~0ull, 0, line, 160), 0);
                  EXPECT_GT(
                      quarlin_describe_rel_relocation_failure(image, 8, 0, 5, 1, 0, line, 160), 0);
                  // The length of 1 takes in only {0, 5, 1}, which fits the 8 bytes, so there is
                  // no failure to report and the result is 0.
                  EXPECT_EQ(quarlin_each_failure(8, list, 1, 0, ignore, nullptr, nullptr), 0);
              }),
              0u);
    // The C++ form returns its line as an owned string, which is the one allocation; the C form
    // wrote the same failure into `line` for none.
    EXPECT_EQ(allocations_of([&] {
                  EXPECT_FALSE(quarlin::describe_relocation_failure(4, 0, 4, ~0ull, 0).empty());
              }),
              1u);
}

// Memory that cannot be had fails a C call with "out of memory", the image as it was; the C++
// forms throw std::bad_alloc.
TEST(Allocation, OutOfMemoryIsAnErrorInC) {
    std::vector<std::uint8_t> image(4096, 0x11);
    const std::vector<std::uint8_t> before = image;
    std::vector<quarlin_relocation> list(2000);
    // The last field starts at 3998 and ends at 4002, inside the image, so it is the value 2^32
    // that makes each entry fail. 2000 entries are also enough for the REL call to need its
    // buffer.
    for (std::size_t i = 0; i < list.size(); ++i) list[i] = {i * 2, 4, 0x1'0000'0000};
    const auto stop = [](void*, std::size_t, const quarlin_error*) { return 1; };
    quarlin_error apply_error, each_error, check_error;
    std::size_t failed_count = 0;
    // From here until the flag is lowered, the test itself must not allocate. Results go into
    // plain variables, and the expectations wait until afterwards.
    out_of_memory = true;
    const int applied = quarlin_apply_rel_relocations(image.data(), image.size(), list.data(),
                                                      list.size(), 0, nullptr, &apply_error);
    const int each =
        quarlin_each_failure(image.size(), list.data(), list.size(), 0, stop, nullptr, &each_error);
    // A single entry needs no buffer, so here it is the message that finds no memory. The failure
    // is still counted, with no index array given.
    const int checked = quarlin_check_rel_relocations(image.data(), image.size(), list.data(), 1, 0,
                                                      nullptr, 0, &failed_count, &check_error);
    bool threw = false;
    // The exception has to be caught here: if it escaped, the flag would stay set and later
    // allocations in the process would fail too.
    try {
        (void)quarlin::apply_rel_relocations(
            image, {reinterpret_cast<const quarlin::Relocation*>(list.data()), list.size()}, 0);
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    out_of_memory = false;
    EXPECT_NE(applied, 0);
    EXPECT_STREQ(apply_error.message, "out of memory");
    EXPECT_NE(each, 0);
    EXPECT_STREQ(each_error.message, "out of memory");
    EXPECT_NE(checked, 0);
    EXPECT_EQ(failed_count, 1u);
    EXPECT_STREQ(check_error.message, "out of memory");
    EXPECT_TRUE(threw);
    EXPECT_EQ(image, before);
}

}  // namespace
