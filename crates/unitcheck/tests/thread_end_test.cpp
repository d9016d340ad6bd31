// The work done as a thread ends (faults/thread_end) and the alternate signal stack each thread
// gets and gives back (faults/altstack, faults/spare_stacks).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator.hpp"
#include "faults/altstack.hpp"
#include "faults/thread_end.hpp"

namespace unitcheck {
namespace {

// An action's context: the log it appends its number to.
struct Entry {
    std::vector<int>* log;
    int number;
};

void append(void* context) {
    const auto& entry = *static_cast<const Entry*>(context);
    entry.log->push_back(entry.number);
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer gives each thread an alternate stack of its own, so the harness registers none.
constexpr int free_slots = 8;
#else
// One of the eight is taken as the thread starts: it frees the thread's alternate stack.
constexpr int free_slots = 7;
#endif

// The actions run as the thread ends, the last registered first, after its thread_local
// objects; those past the eighth are refused and neither run nor disturb the others.
TEST(ThreadEnd, ActionsRunLastRegisteredFirstAndNoMoreThanEight) {
    std::vector<int> log;
    std::vector<Entry> entries;
    for (int i = 0; i < 11; ++i) entries.push_back({&log, i});
    std::vector<bool> accepted;
    struct Local {
        std::vector<int>* log;
        ~Local() { log->push_back(-1); }
    };
    std::thread([&] {
        thread_local const Local local{&log};
        for (Entry& entry : entries) accepted.push_back(at_thread_end(&append, &entry));
        (void)local;
    }).join();
    std::vector<bool> until_full(11, false);
    std::vector<int> backwards = {-1};
    for (int i = 0; i < free_slots; ++i) {
        until_full[std::size_t(i)] = true;
        backwards.insert(backwards.begin() + 1, i);
    }
    EXPECT_EQ(accepted, until_full);
    EXPECT_EQ(log, backwards);

    // Each thread has slots of its own.
    log.clear();
    std::thread([&] { accepted = {at_thread_end(&append, &entries[9])}; }).join();
    EXPECT_EQ(accepted, std::vector<bool>{true});
    EXPECT_EQ(log, std::vector<int>{9});
}

// The alternate signal stack the calling thread has, if any.
std::optional<stack_t> alternate_stack() {
    stack_t stack{};
    if (sigaltstack(nullptr, &stack) != 0 || (stack.ss_flags & SS_DISABLE) != 0)
        return std::nullopt;
    return stack;
}

// Whether any page of [start, start + size) is mapped.
bool mapped(const void* start, std::size_t size) {
    std::vector<unsigned char> pages((size + 4095) / 4096);
    return mincore(const_cast<void*>(start), size, pages.data()) == 0 || errno != ENOMEM;
}

// The kilobytes of address space the process has mapped.
long mapped_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
    return 0;
}

// Each thread has an alternate signal stack from its start, and gives it back at its end: the
// next thread gets the same one, and a thousand threads one after another hold no more memory
// than one (a stack each would be over 64 MiB).
TEST(AlternateStack, EachThreadHasOneAndGivesItBackAtItsEnd) {
    if (const auto running = unitcheck::testing::emulator())
        GTEST_SKIP() << "under the emulator " << *running
                     << ", which maps the program's memory its own way";
    std::vector<std::optional<stack_t>> seen;
    for (int i = 0; i < 2; ++i) {
        std::thread([&] {
            const std::optional<stack_t> first = alternate_stack();
            seen.push_back(first);
            if (!first) return;
            EXPECT_TRUE(mapped(first->ss_sp, first->ss_size));
            EXPECT_TRUE(ensure_alternate_stack());
            const std::optional<stack_t> again = alternate_stack();
            EXPECT_TRUE(again && again->ss_sp == first->ss_sp);  // kept, not made again
        }).join();
        ASSERT_TRUE(seen.back().has_value());
    }
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer gives threads stacks of its own, made and unmapped each time.
    EXPECT_EQ(seen[0]->ss_sp, seen[1]->ss_sp);
#endif
    const long before = mapped_kib();
    for (int i = 0; i < 1000; ++i) std::thread([] { (void)ensure_alternate_stack(); }).join();
    EXPECT_LT(mapped_kib() - before, 16 * 1024);
}

}  // namespace
}  // namespace unitcheck
