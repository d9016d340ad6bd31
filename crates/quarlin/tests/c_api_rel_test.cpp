// The C functions for REL lists and failure reasons against the C++ ones they mirror, on the same
// random cases: the same verdicts, indices, lines and messages, with every capacity and stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "batch_lists.hpp"
#include "quarlin/quarlin.h"
#include "quarlin/quarlin.hpp"
#include "rel_model.hpp"

namespace {

using quarlin::BatchError;
using quarlin::Relocation;
using quarlin::testing::Bytes;
using quarlin::testing::List;
using quarlin::testing::ListGenerator;

// Put into index and count outputs before a call, so that a value still equal to it afterwards
// shows that the call wrote nothing there.
constexpr std::size_t untouched = 0xDEAD;

// The message is filled with '#' and has no NUL, so a test that expects no error looks at
// message[0] alone. Reading an untouched message as a C string would run past the array.
quarlin_error blank_error() {
    quarlin_error error;
    std::memset(error.message, '#', sizeof error.message);
    return error;
}

// This is a view and not a copy: the C calls read the vector's own storage, which relies on
// Relocation and quarlin_relocation having the same layout. The pointer lasts as long as the
// vector lives and is not reallocated. The test with the mending callback depends on this sharing,
// since it edits the list while the C call walks it.
const quarlin_relocation* c_list(const List& list) {
    return reinterpret_cast<const quarlin_relocation*>(list.data());
}

// A random REL case: an image, a base and a list that fails now and then.
struct Case {
    Bytes image;
    std::uint32_t base;
    List list;
};
// The draws happen in a fixed order, because the list needs the image's size and bytes and the
// base. The tests seed the generator with a constant, so adding or moving a draw here changes all
// the cases that follow it.
Case draw(ListGenerator& generate) {
    Case c;
    c.image = generate.image(generate.pick(24));
    // With every byte 0xFF, the addend stored in a field is all ones. A 4-byte field then holds
    // 0xFFFFFFFF, and adding a value of 1 gives 2^32, which no longer fits. This makes overflow of
    // value plus addend turn up among the random cases.
    if (generate.pick(4) == 0) std::fill(c.image.begin(), c.image.end(), 0xFF);
    c.base = generate.image_base();
    // The inner pick chooses the bound on the length, 300 when it gives 0 and 9 otherwise, so that
    // long lists are mixed in among short ones. rel_list then gets the image as well, since a REL
    // entry's result depends on the bytes already in its field.
    c.list = quarlin::testing::rel_list(
        generate, c.image,
        generate.list(generate.pick(generate.pick(8) == 0 ? 300 : 9), c.image.size(), c.base),
        c.base);
    return c;
}

TEST(CApiRel, ApplyRelRelocationsGivesTheCppResult) {
    ListGenerator generate(290);
    for (int round = 0; round < 5'000; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        const Case c = draw(generate);
        // Each side works on its own copy of the same image, because both calls modify it in
        // place.
        Bytes cpp_image = c.image, c_image = c.image;
        const auto expected = quarlin::apply_rel_relocations(cpp_image, c.list, c.base);
        std::size_t index = untouched;
        quarlin_error error = blank_error();
        const int status = quarlin_apply_rel_relocations(
            c_image.data(), c_image.size(), c_list(c.list), c.list.size(), c.base, &index, &error);
        ASSERT_EQ(status != 0, !expected.has_value());
        // Compared before the branch, so it holds for failing lists too: the C call must leave
        // exactly the bytes that the C++ call leaves, whatever the verdict.
        ASSERT_EQ(c_image, cpp_image);
        if (expected) {
            // On success neither output is written: the index keeps its sentinel and the message
            // its '#'.
            ASSERT_EQ(index, untouched);
            ASSERT_EQ(error.message[0], '#');
        } else {
            ASSERT_EQ(index, expected.error().index);
            ASSERT_EQ(std::string(error.message), expected.error().error.message());
        }
    }
}

// The C++ call gives the full list of failures, and the C call is then repeated with room for
// none, some, all and more than all of them. With 3 failures the capacities run from 0 to 5.
TEST(CApiRel, CheckRelRelocationsGivesTheCppFailuresAtEveryCapacity) {
    ListGenerator generate(291);
    for (int round = 0; round < 3'000; ++round) {
        const Case c = draw(generate);
        const auto all = quarlin::check_rel_relocations(c.image, c.list, c.base);
        for (std::size_t capacity = 0; capacity <= all.size() + 2; ++capacity) {
            SCOPED_TRACE(::testing::Message() << "round " << round << ", capacity " << capacity);
            // One element more than the capacity is allocated, as a guard that shows a write past
            // the end. It also keeps the vector from being empty at capacity 0.
            std::vector<std::size_t> failed(capacity + 1, untouched);
            std::size_t count = untouched;
            quarlin_error error = blank_error();
            const int status = quarlin_check_rel_relocations(
                c.image.data(), c.image.size(), c_list(c.list), c.list.size(), c.base,
                capacity == 0 ? nullptr : failed.data(), capacity, &count, &error);
            ASSERT_EQ(status != 0, !all.empty());
            // The count is the number of failures found, not of indices stored: 3 failures at
            // capacity 1 give a count of 3 and one index.
            ASSERT_EQ(count, all.size());
            const std::size_t shown = std::min(capacity, all.size());
            for (std::size_t i = 0; i < shown; ++i) ASSERT_EQ(failed[i], all[i].index);
            // Everything behind the stored indices must still hold the sentinel, both the unused
            // capacity and the guard element.
            ASSERT_TRUE(std::all_of(failed.begin() + std::ptrdiff_t(shown), failed.end(),
                                    [](std::size_t i) { return i == untouched; }));
            if (all.empty()) {
                ASSERT_EQ(error.message[0], '#');
            } else {
                // The message belongs to the first failing entry and does not depend on the
                // capacity, so it is there even when no index could be stored.
                ASSERT_EQ(std::string(error.message), all[0].error.message());
            }
        }
    }
}

TEST(CApiRel, CheckRelRelocationsRefusesAFailedArrayOverAnythingItReads) {
    // One block holds both the image and the array of indices, so that their overlap is set by
    // offsets alone. All bytes are 0xFF, which serves as the addend and also makes any write
    // visible.
    std::vector<std::uint8_t> storage(256, 0xFF);
    const List list = {{0, 4, 1}, {1, 4, 1}};  // both fail: S + A is 2^32
    // With an 8-byte size_t, indices + 2 starts at byte 16 and indices + 4 at byte 32. The image
    // in the first two calls covers bytes 8 to 23, so the first array begins on its last 8 bytes
    // and the second lies clear of it.
    auto* const indices = reinterpret_cast<std::size_t*>(storage.data());
    std::size_t count = untouched;
    quarlin_error error = blank_error();
    // `failed` over the image's last word: the refusal writes nothing there.
    EXPECT_NE(quarlin_check_rel_relocations(storage.data() + 8, 16, c_list(list), 2, 0, indices + 2,
                                            4, &count, &error),
              0);
    EXPECT_STREQ(error.message, "failed indices overlap the image");
    // A refusal sets the count to 0 rather than leaving the sentinel, so the caller has to look at
    // the status or message to tell it from a list without failures.
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(std::all_of(storage.begin(), storage.end(), [](auto b) { return b == 0xFF; }));
    // Beside it, the same call is answered.
    EXPECT_NE(quarlin_check_rel_relocations(storage.data() + 8, 16, c_list(list), 2, 0, indices + 4,
                                            4, &count, &error),
              0);
    // Now that the arguments are accepted, the nonzero status means failing entries, and both are
    // counted and stored in list order.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(indices[4], 0u);
    EXPECT_EQ(indices[5], 1u);
    // Over the list itself.
    List in_list = list;
    // Here the array of indices starts at the list's first entry. A capacity of 1 is enough for a
    // refusal, because the first index stored would change an entry.
    EXPECT_NE(quarlin_check_rel_relocations(storage.data(), 16, c_list(in_list), 2, 0,
                                            reinterpret_cast<std::size_t*>(in_list.data()), 1,
                                            &count, &error),
              0);
    EXPECT_STREQ(error.message, "failed indices overlap the list");
    EXPECT_EQ(in_list, list);
}

TEST(CApiRel, RefusesBuffersNoCallerHasBeforeReadingThem) {
    // The image behind this size is really 8 bytes long, so the call has to refuse the number
    // itself before it reads by it.
    const auto above = std::size_t{PTRDIFF_MAX} + 1;
    std::uint8_t image[8] = {};
    // A zero image with a value of 0 is a relocation that would succeed: 0 plus an addend of 0
    // fits. A nonzero status in the table below therefore comes from the bad argument and not from
    // the entry.
    const quarlin_relocation entry = {0, 4, 0};
    // The calls run while the table is being initialized, with a NULL error each time, so they
    // also show that a refusal needs no error to write to.
    const struct {
        const char* what;
        int status;
        const char* message;
    } cases[] = {
        {"a NULL image", quarlin_apply_rel_relocations(nullptr, 4, &entry, 1, 0, nullptr, nullptr),
         "null image with nonzero size"},
        {"a NULL list", quarlin_apply_rel_relocations(image, 8, nullptr, 1, 0, nullptr, nullptr),
         "null list with nonzero count"},
        {"a list whose bytes overflow",
         quarlin_check_rel_relocations(image, 8, &entry, SIZE_MAX, 0, nullptr, 0, nullptr, nullptr),
         "list count too large: its bytes overflow size_t"},
        {"an image above PTRDIFF_MAX",
         quarlin_check_rel_relocations(image, above, &entry, 1, 0, nullptr, 0, nullptr, nullptr),
         "image size above PTRDIFF_MAX"},
        {"a NULL failed array",
         quarlin_check_rel_relocations(image, 8, &entry, 1, 0, nullptr, 1, nullptr, nullptr),
         "null failed with nonzero capacity"},
        {"a NULL callback",
         quarlin_each_rel_failure(image, 8, &entry, 1, 0, nullptr, nullptr, nullptr),
         "null callback"},
        {"a NULL list for each_failure",
         quarlin_each_failure(8, nullptr, 3, 0, nullptr, nullptr, nullptr),
         "null list with nonzero count"},
    };
    // Statuses are checked here with the case's name, as the calls themselves have already been
    // made.
    for (const auto& c : cases) EXPECT_NE(c.status, 0) << c.what;
    // The same calls again, for their messages.
    quarlin_error error = blank_error();
    // The calls below are matched to the table by position, so a row that is added or moved has to
    // be added or moved here as well. The error is not blanked in between; neighbouring rows
    // expect different messages, so a call that wrote nothing would still show the previous text.
    quarlin_apply_rel_relocations(nullptr, 4, &entry, 1, 0, nullptr, &error);
    EXPECT_STREQ(error.message, cases[0].message);
    quarlin_apply_rel_relocations(image, 8, nullptr, 1, 0, nullptr, &error);
    EXPECT_STREQ(error.message, cases[1].message);
    quarlin_check_rel_relocations(image, 8, &entry, SIZE_MAX, 0, nullptr, 0, nullptr, &error);
    EXPECT_STREQ(error.message, cases[2].message);
    quarlin_check_rel_relocations(image, above, &entry, 1, 0, nullptr, 0, nullptr, &error);
    EXPECT_STREQ(error.message, cases[3].message);
    quarlin_check_rel_relocations(image, 8, &entry, 1, 0, nullptr, 1, nullptr, &error);
    EXPECT_STREQ(error.message, cases[4].message);
    quarlin_each_rel_failure(image, 8, &entry, 1, 0, nullptr, nullptr, &error);
    EXPECT_STREQ(error.message, cases[5].message);
    // The callback is NULL here too, but the message names the list, so the list is tested before
    // the callback.
    quarlin_each_failure(8, nullptr, 3, 0, nullptr, nullptr, &error);
    EXPECT_STREQ(error.message, cases[6].message);
}

// The C function has three answers: 1 when the relocation fails and `out` is filled, 0 when it
// does not fail, and -1 when there is no `out` to fill.
TEST(CApiFailure, DiagnoseRelocationGivesTheCppReason) {
    ListGenerator generate(292);
    for (int round = 0; round < 20'000; ++round) {
        const std::size_t size = generate.pick(24);
        const std::uint32_t base = generate.image_base();
        const Relocation r = generate.entry(size, base, true);
        const auto expected = quarlin::diagnose_relocation(size, r.offset, r.type, r.value, base);
        // Recognizable starting values, so that the success branch can see that the struct was
        // left alone.
        quarlin_relocation_failure out = {-7, 1, 2, 3};
        const int status = quarlin_diagnose_relocation(size, r.offset, r.type, r.value, base, &out);
        // The NULL test comes before the verdict: the answer is -1 for relocations that fail and
        // for those that do not.
        ASSERT_EQ(quarlin_diagnose_relocation(size, r.offset, r.type, r.value, base, nullptr), -1);
        if (!expected) {
            ASSERT_EQ(status, 0);
            ASSERT_EQ(out.reason, -7);
            ASSERT_EQ(out.min_value, 1u);
            continue;
        }
        ASSERT_EQ(status, 1);
        // C reasons are numbered one above the C++ enumerators, so a change to the order of either
        // enum has to be made in both.
        ASSERT_EQ(out.reason, int(expected->reason) + 1);
        ASSERT_EQ(out.min_value, expected->min_value);
        ASSERT_EQ(out.max_value, expected->max_value);
        ASSERT_EQ(out.alignment, expected->alignment);
    }
}

// snprintf's contract at every capacity from 0 to past the line: the length, a prefix, a NUL.
void expect_snprintf_contract(const std::string& line, auto&& describe) {
    // A NULL buffer of 0 bytes is the measuring call: it gives the length without the NUL and
    // writes nothing. A failed ASSERT in this helper leaves the helper alone; the calling test
    // carries on with its next step.
    ASSERT_EQ(describe(nullptr, 0), int(line.size()));
    for (std::size_t capacity = 0; capacity <= line.size() + 2; ++capacity) {
        // Four bytes beyond the stated capacity act as a guard against writes past the end.
        std::vector<char> buffer(capacity + 4, '#');
        ASSERT_EQ(describe(buffer.data(), capacity), int(line.size())) << capacity;
        // The characters that fit beside the NUL: a capacity of 5 on a 70-character line keeps 4.
        // Capacity 0 is handled apart, because capacity - 1 would wrap around to SIZE_MAX.
        const std::size_t written = capacity == 0 ? 0 : std::min(capacity - 1, line.size());
        ASSERT_EQ(std::string(buffer.data(), written), line.substr(0, written));
        // At capacity 0 not even the NUL may be written; the check after this one covers it, since
        // it then looks at the whole buffer.
        if (capacity != 0) {
            ASSERT_EQ(buffer[written], '\0');
        }
        ASSERT_TRUE(std::all_of(buffer.begin() + std::ptrdiff_t(capacity), buffer.end(),
                                [](char c) { return c == '#'; }));
    }
    char one = '#';
    // Arguments that cannot be honoured give -1 instead of a length: NULL with a nonzero capacity,
    // and a capacity above PTRDIFF_MAX, for which the one real byte must stay as it was.
    ASSERT_EQ(describe(nullptr, 1), -1);
    ASSERT_EQ(describe(&one, std::size_t{PTRDIFF_MAX} + 1), -1);
    ASSERT_EQ(one, '#');
}

TEST(CApiFailure, DescribeFunctionsKeepSnprintfsContract) {
    ListGenerator generate(293);
    for (int round = 0; round < 2'000; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        const Bytes image = generate.image(generate.pick(24));
        const std::uint32_t base = generate.image_base();
        const Relocation r = generate.entry(image.size(), base, true);
        expect_snprintf_contract(
            quarlin::describe_relocation_failure(image.size(), r.offset, r.type, r.value, base),
            [&](char* buffer, std::size_t capacity) {
                return quarlin_describe_relocation_failure(image.size(), r.offset, r.type, r.value,
                                                           base, buffer, capacity);
            });
        // The REL variant takes the image itself and not just its size, because the addend in the
        // field is part of the reason.
        expect_snprintf_contract(
            quarlin::describe_rel_relocation_failure(image, r.offset, r.type, r.value, base),
            [&](char* buffer, std::size_t capacity) {
                return quarlin_describe_rel_relocation_failure(
                    image.data(), image.size(), r.offset, r.type, r.value, base, buffer, capacity);
            });
    }
    char buffer[8];
    // A NULL image that claims 4 bytes is refused with -1, although the buffer for the line is
    // valid.
    EXPECT_EQ(quarlin_describe_rel_relocation_failure(nullptr, 4, 0, 4, 0, 0, buffer, 8), -1);
}

// What a callback saw, and after how many calls it stops.
struct Seen {
    // Compared with the number of calls after the current one is recorded, so 1 stops at the first
    // failure and a number above the count of failures never stops.
    std::size_t stop_after;
    std::vector<std::pair<std::size_t, std::string>> calls;
};
int record(void* context, std::size_t index, const quarlin_error* error) {
    auto& seen = *static_cast<Seen*>(context);
    // The message is copied into a string, so the later comparison does not depend on the error
    // object after the callback has returned.
    seen.calls.emplace_back(index, error->message);
    return seen.calls.size() == seen.stop_after ? 1 : 0;
}

void expect_calls(const std::vector<BatchError>& all, auto&& each) {
    // Stops run from the first call to one past the last failure, so the final round goes through
    // the whole list. With no failures there is still one round, which must make no call.
    for (std::size_t stop = 1; stop <= all.size() + 1; ++stop) {
        Seen seen{stop, {}};
        quarlin_error error = blank_error();
        // The status stays 0 although failures were reported, and also when the callback stopped
        // the walk. It tells whether the walk could be made, not what it found.
        ASSERT_EQ(each(&seen, &error), 0);
        ASSERT_EQ(error.message[0], '#');
        ASSERT_EQ(seen.calls.size(), std::min(stop, all.size()));
        for (std::size_t i = 0; i < seen.calls.size(); ++i) {
            ASSERT_EQ(seen.calls[i].first, all[i].index);
            ASSERT_EQ(seen.calls[i].second, all[i].error.message());
        }
    }
}

TEST(CApiFailure, EachFailureCallsForEveryFailingEntryUntilStopped) {
    ListGenerator generate(294);
    for (int round = 0; round < 2'000; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        const Case c = draw(generate);
        // One case serves both walks. This one judges the entries by the image's size alone, while
        // the REL walk below also reads addends from its bytes, so each is compared with its own
        // C++ counterpart.
        expect_calls(quarlin::check_relocations(c.image.size(), c.list, c.base),
                     [&](Seen* seen, quarlin_error* error) {
                         return quarlin_each_failure(c.image.size(), c_list(c.list), c.list.size(),
                                                     c.base, record, seen, error);
                     });
        expect_calls(quarlin::check_rel_relocations(c.image, c.list, c.base),
                     [&](Seen* seen, quarlin_error* error) {
                         return quarlin_each_rel_failure(c.image.data(), c.image.size(),
                                                         c_list(c.list), c.list.size(), c.base,
                                                         record, seen, error);
                     });
    }
}

// A callback that mends the list as it goes: the entries it mends are not reported.
TEST(CApiFailure, EachFailureReportsEntriesAsTheyAreWhenReached) {
    // Every entry fails at first, since 2^32 does not fit in the 4-byte field. A value of 0 mends
    // one.
    List list(8, Relocation{0, 4, 0x1'0000'0000});
    // The lambda captures nothing, which lets it convert to the plain function pointer that the C
    // call takes; the list reaches it through the context.
    const auto mend_next = [](void* context, std::size_t index, const quarlin_error*) {
        auto& entries = *static_cast<List*>(context);
        if (index + 1 < entries.size()) entries[index + 1].value = 0;
        return 0;
    };
    // The list is passed twice, as the entries to walk and as the context to edit, and both are
    // the same storage. Entry 0 is reported and mends 1, entry 2 is reported and mends 3, and so
    // on.
    EXPECT_EQ(quarlin_each_failure(16, c_list(list), list.size(), 0, mend_next, &list, nullptr), 0);
    EXPECT_EQ(list[0].value, 0x1'0000'0000u);
    EXPECT_EQ(list[1].value, 0u);
    EXPECT_EQ(list[2].value, 0x1'0000'0000u);  // entry 1 was mended, so entry 2 never came up
}

}  // namespace
