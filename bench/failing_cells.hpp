#pragma once

// batch-bench's cells of failing lists: check_relocations and quarlin_check_relocations against
// the loop of single checks a caller writes to collect the same failures, on lists in which one
// entry in N fails (N = 1, 2, 4, 16, 64, 1000; none in `failing-none`). A failing entry is every
// N-th, the loop's easiest pattern to predict; which test it fails (outside the image, a value
// the field cannot hold, an unknown type) is drawn at random. 16 lists of 16 Ki mixed entries
// over 64 KiB, used in turn; every method collects every failure (the C ones into room for all).

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lists.hpp"
#include "quarlin/quarlin.h"
#include "quarlin/relocation.hpp"

namespace quarlin::bench {

struct FailingCase {
    const char* name;
    std::size_t every;  // one entry in `every` fails; 0: none does
};
inline constexpr FailingCase failing_cases[] = {
    {"failing-none", 0},   {"failing-1in1", 1},   {"failing-1in2", 2},      {"failing-1in4", 4},
    {"failing-1in16", 16}, {"failing-1in64", 64}, {"failing-1in1000", 1000}};

inline constexpr std::size_t failing_image = 64 * 1024;
inline constexpr std::size_t failing_entries = 16 * 1024;
inline constexpr std::size_t failing_lists = 16;

// What a method found: every failing index, and the error of each (C++) or of the first (C).
struct Found {
    std::vector<std::size_t> indices;
    std::vector<std::string> messages;
    friend bool operator==(const Found&, const Found&) = default;
};

enum class CheckMethod { Batch, Loop, CBatch, CLoop };

// Room the C methods write their indices into, as a caller sizes it for the whole list.
struct CRoom {
    std::vector<std::size_t> failed = std::vector<std::size_t>(failing_entries);
    quarlin_error error{};
};

// Runs one method over `list`, leaving its result where the optimiser cannot drop it; `found`
// (untimed comparisons only) receives what it found.
template <CheckMethod method>
void check_list(const std::vector<Relocation>& list, CRoom& room, Found* found) {
    if constexpr (method == CheckMethod::Batch || method == CheckMethod::Loop) {
        std::vector<BatchError> failures;
        if constexpr (method == CheckMethod::Batch) {
            failures = check_relocations(failing_image, list, image_base);
        } else {
            for (std::size_t i = 0; i < list.size(); ++i) {
                auto checked = check_relocation(failing_image, list[i].offset, list[i].type,
                                                list[i].value, image_base);
                if (!checked) [[unlikely]]
                    failures.push_back({i, std::move(checked).error()});
            }
        }
        benchmark::DoNotOptimize(failures.data());
        if (found == nullptr) return;
        for (const BatchError& failure : failures) {
            found->indices.push_back(failure.index);
            found->messages.emplace_back(failure.error.message());
        }
    } else {
        const auto* entries = reinterpret_cast<const quarlin_relocation*>(list.data());
        std::size_t count = 0;
        if constexpr (method == CheckMethod::CBatch) {
            quarlin_check_relocations(failing_image, entries, list.size(), image_base,
                                      room.failed.data(), room.failed.size(), &count, &room.error);
        } else {
            for (std::size_t i = 0; i < list.size(); ++i) {
                const quarlin_relocation& r = entries[i];
                if (quarlin_check_relocation(failing_image, r.offset, r.type, r.value, image_base,
                                             count == 0 ? &room.error : nullptr) != 0)
                    [[unlikely]] {
                    if (count < room.failed.size()) room.failed[count] = i;
                    ++count;
                }
            }
        }
        benchmark::DoNotOptimize(room.failed.data());
        benchmark::DoNotOptimize(room.error);
        if (found == nullptr) return;
        found->indices.assign(room.failed.begin(), room.failed.begin() + std::ptrdiff_t(count));
        if (count != 0) found->messages = {room.error.message};
    }
}

inline std::vector<std::vector<Relocation>> build_failing_lists(const FailingCase& c) {
    std::mt19937_64 random(c.every + 77);
    std::vector<std::vector<Relocation>> lists;
    for (std::size_t n = 0; n < failing_lists; ++n) {
        auto list =
            make_list(failing_entries, accepted_types, Layout::Random, failing_image, random);
        for (std::size_t i = 0; c.every != 0 && i < list.size(); i += c.every) {
            switch (random() % 3) {
                case 0:
                    list[i] = {failing_image - 1, 4, list[i].value};  // outside the image
                    break;
                case 1:
                    list[i] = {list[i].offset, 2, 0x1'0000};  // too large for 16 bits
                    break;
                default:
                    list[i] = {list[i].offset, 12, 0};  // an unknown type
                    break;
            }
        }
        lists.push_back(std::move(list));
    }
    return lists;
}

// A case's lists, and whether the four methods found the same failures on the first of them.
struct FailingPool {
    std::vector<std::vector<Relocation>> lists;
    bool agree;
};

inline FailingPool& failing_pool_for(const FailingCase& c) {
    static std::map<const FailingCase*, FailingPool> pools;
    auto found = pools.find(&c);
    if (found != pools.end()) return found->second;
    FailingPool pool{build_failing_lists(c), false};
    CRoom room;
    Found batch, loop, c_batch, c_loop;
    check_list<CheckMethod::Batch>(pool.lists[0], room, &batch);
    check_list<CheckMethod::Loop>(pool.lists[0], room, &loop);
    check_list<CheckMethod::CBatch>(pool.lists[0], room, &c_batch);
    check_list<CheckMethod::CLoop>(pool.lists[0], room, &c_loop);
    const std::size_t expected = c.every == 0 ? 0 : (failing_entries + c.every - 1) / c.every;
    pool.agree = batch == loop && c_batch == c_loop && batch.indices == c_batch.indices &&
                 batch.indices.size() == expected &&
                 (batch.messages.empty() || batch.messages[0] == c_batch.messages[0]);
    return pools.emplace(&c, std::move(pool)).first->second;
}

template <CheckMethod method>
void run_failing(benchmark::State& state, const FailingCase& c) {
    FailingPool& pool = failing_pool_for(c);
    if (!pool.agree) state.SkipWithError("the methods found different failures");
    CRoom room;
    std::size_t next = 0;
    for (auto _ : state) {
        check_list<method>(pool.lists[next], room, nullptr);
        next = next + 1 == pool.lists.size() ? 0 : next + 1;
        benchmark::ClobberMemory();
    }
    state.counters["entries"] = double(failing_entries);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(failing_entries));
}

// By the name that precedes the cell's: "check-batch/failing-1in4" and so on.
inline constexpr std::pair<const char*, void (*)(benchmark::State&, const FailingCase&)>
    failing_methods[] = {{"check-batch", run_failing<CheckMethod::Batch>},
                         {"check-loop", run_failing<CheckMethod::Loop>},
                         {"c-check-batch", run_failing<CheckMethod::CBatch>},
                         {"c-check-loop", run_failing<CheckMethod::CLoop>}};

}  // namespace quarlin::bench
