// The work done as a thread ends (faults/thread_end) and the alternate signal stack each thread
// gets and gives back (faults/altstack).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// Whether any page of [start, start + size) is mapped.
bool mapped(const void* start, std::size_t size) {
    std::vector<unsigned char> pages((size + 4095) / 4096);
    return mincore(const_cast<void*>(start), size, pages.data()) == 0 || errno != ENOMEM;
}

// Each thread has an alternate signal stack, given back as it ends: a thread started after a
// thousand others have ended finds the memory of theirs unmapped.
TEST(AlternateStack, EachThreadHasOneAndGivesItBackAtItsEnd) {
    stack_t seen{};
    bool had = false;
    std::thread([&] {
        had = ensure_alternate_stack();
        sigaltstack(nullptr, &seen);
        had = had && (seen.ss_flags & SS_DISABLE) == 0 && mapped(seen.ss_sp, seen.ss_size);
    }).join();
    ASSERT_TRUE(had);
    EXPECT_FALSE(mapped(seen.ss_sp, seen.ss_size));
    // Not one thread's stack kept: a thousand of them would hold over 64 MiB.
    const auto mapped_kib = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
        return 0L;
    };
    const long before = mapped_kib();
    for (int i = 0; i < 1000; ++i) std::thread([] { (void)ensure_alternate_stack(); }).join();
    EXPECT_LT(mapped_kib() - before, 16 * 1024);
}

}  // namespace
}  // namespace unitcheck
