// apply_relocations against a loop of single apply_relocation calls, the loop a caller writes
// with each entry's type read at run time, against a loop of unchecked stores that writes the
// same bytes, and against `touch`, which reads each entry and adds to one byte at its offset: the
// least any writer must do. Lists are all valid for their image, mixed-type but for the one-type
// cells (all Abs32, Abs64 or Field20), and some begin with 64 entries laid out otherwise than the
// rest, which mislead a writer choice made from the first steps. Beside them, check_relocations,
// the batch's tests alone, and the batch through each kernel set the processor runs
// (batch-<set>), with that set's test pass alone (tests-<set>) and the writer it chooses alone
// (writes-<set>), on the same lists.
//
// The first cells (1 Ki, 16 Ki and 256 Ki entries, 64 bytes of image an entry or 4 where packed)
// apply a list once to a fresh copy of the image, as a linker patches a section's bytes right
// after copying them to the output: an iteration copies the image and applies a list, and a
// benchmark of the copy alone gives the cost that the summary (and bench/plot) subtracts. Pausing
// the timer for the copy would cost more than applying a small list. The grid of images (64 KiB,
// 16 MiB, 256 MiB) applies its lists in place, each to the image the last one left: a 256 MiB copy
// would take many times the list, and its noise would drown it. A case holds a pool of different
// lists, 256 Ki entries in all (one list where a list is longer), used in turn, so that no list
// comes round again soon enough for a branch predictor to learn it. The methods of a case share
// its pool. After the run a summary gives ns per entry and the ratios, from the medians when
// repeated, in CPU time so that waits for a busy core stay out. The cells of failing lists
// (failing_cells.hpp) time the checks alone against the loops of single checks.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "batch_apply.hpp"
#include "failing_cells.hpp"
#include "kernel_sets.hpp"
#include "lists.hpp"
#include "per_entry_reporter.hpp"
#include "quarlin/relocation.hpp"

namespace {

using quarlin::Relocation;
using quarlin::bench::image_base;
using quarlin::bench::Layout;

constexpr std::size_t pool_entries = 256 * 1024;
// Bytes of image per entry: one field every 64-byte line where sorted or random. Packed fields
// take about three bytes each; four leave room for any list, so that no field wraps round onto
// another.
constexpr std::size_t spread_bytes = 64;
constexpr std::size_t packed_bytes = 4;

constexpr std::size_t KiB = 1024, MiB = KiB * KiB;

constexpr std::uint32_t abs32[] = {4}, abs64[] = {5}, field20[] = {3};
// The first entries of a misleading list.
constexpr std::size_t misleading_entries = 64;

struct Case {
    const char* name;  // list size and layout, as in the benchmark's name
    std::size_t entries;
    Layout layout;
    // 0: sized by the entries, each call on a fresh copy; else the image's size, patched in place.
    std::size_t image_size = 0;
    std::span<const std::uint32_t> types = quarlin::bench::accepted_types;
    // Where set, the first misleading_entries are laid out so instead.
    std::optional<Layout> first = std::nullopt;
};
// The grid leaves out what makes no sense: packed lists that wrap round a small image many times,
// steps that do not fit the image, and short lists on images that only a long one could fill.
constexpr Case cases[] = {
    {"1Ki/packed", 1024, Layout::Packed},
    {"1Ki/sorted", 1024, Layout::Strided},
    {"1Ki/random", 1024, Layout::Random},
    {"16Ki/packed", 16 * 1024, Layout::Packed},
    {"16Ki/sorted", 16 * 1024, Layout::Strided},
    {"16Ki/random", 16 * 1024, Layout::Random},
    {"256Ki/packed", 256 * 1024, Layout::Packed},
    {"256Ki/sorted", 256 * 1024, Layout::Strided},
    {"256Ki/random", 256 * 1024, Layout::Random},
    {"64KiB-packed-16Ki", 16 * KiB, Layout::Packed, 64 * KiB},
    {"64KiB-step64-1Ki", 1 * KiB, Layout::Strided, 64 * KiB},
    {"64KiB-random-1Ki", 1 * KiB, Layout::Random, 64 * KiB},
    {"64KiB-random-16Ki", 16 * KiB, Layout::Random, 64 * KiB},
    {"64KiB-random-256Ki", 256 * KiB, Layout::Random, 64 * KiB},
    {"16MiB-packed-4Mi", 4 * MiB, Layout::Packed, 16 * MiB},
    {"16MiB-step64-256Ki", 256 * KiB, Layout::Strided, 16 * MiB},
    {"16MiB-step1K-16Ki", 16 * KiB, Layout::Strided, 16 * MiB},
    {"16MiB-random-256Ki", 256 * KiB, Layout::Random, 16 * MiB},
    {"16MiB-random-4Mi", 4 * MiB, Layout::Random, 16 * MiB},
    {"256MiB-step64-4Mi", 4 * MiB, Layout::Strided, 256 * MiB},
    {"256MiB-step1K-256Ki", 256 * KiB, Layout::Strided, 256 * MiB},
    {"256MiB-random-256Ki", 256 * KiB, Layout::Random, 256 * MiB},
    {"256MiB-random-4Mi", 4 * MiB, Layout::Random, 256 * MiB},
    // One type a list, in cache and scattered.
    {"64KiB-packed-16Ki-Abs32", 16 * KiB, Layout::Packed, 64 * KiB, abs32},
    {"64KiB-random-16Ki-Abs32", 16 * KiB, Layout::Random, 64 * KiB, abs32},
    {"16MiB-step64-256Ki-Abs32", 256 * KiB, Layout::Strided, 16 * MiB, abs32},
    {"16MiB-random-256Ki-Abs32", 256 * KiB, Layout::Random, 16 * MiB, abs32},
    {"64KiB-packed-16Ki-Abs64", 16 * KiB, Layout::Packed, 64 * KiB, abs64},
    {"64KiB-random-16Ki-Abs64", 16 * KiB, Layout::Random, 64 * KiB, abs64},
    {"16MiB-step64-256Ki-Abs64", 256 * KiB, Layout::Strided, 16 * MiB, abs64},
    {"16MiB-random-256Ki-Abs64", 256 * KiB, Layout::Random, 16 * MiB, abs64},
    {"64KiB-packed-16Ki-Field20", 16 * KiB, Layout::Packed, 64 * KiB, field20},
    {"64KiB-random-16Ki-Field20", 16 * KiB, Layout::Random, 64 * KiB, field20},
    {"16MiB-step64-256Ki-Field20", 256 * KiB, Layout::Strided, 16 * MiB, field20},
    {"16MiB-random-256Ki-Field20", 256 * KiB, Layout::Random, 16 * MiB, field20},
    // The first 64 entries mislead the choice: packed, then at random; far apart, then packed.
    {"64KiB-packed-then-random-16Ki", 16 * KiB, Layout::Random, 64 * KiB,
     quarlin::bench::accepted_types, Layout::Packed},
    {"64KiB-packed-then-random-16Ki-Abs32", 16 * KiB, Layout::Random, 64 * KiB, abs32,
     Layout::Packed},
    {"16MiB-far-then-packed-256Ki", 256 * KiB, Layout::Packed, 16 * MiB,
     quarlin::bench::accepted_types, Layout::Strided},
    {"16MiB-far-then-packed-256Ki-Abs32", 256 * KiB, Layout::Packed, 16 * MiB, abs32,
     Layout::Strided},
};

// Check runs check_relocations on the list after the same copy: its tests without the writes.
// Set is the batch through one kernel set; SetTests its test pass alone, and SetWrites the writer
// it chooses alone, so that a cell shows what each of the batch's two reads of the list costs.
enum class Method { Batch, Loop, Raw, Touch, Copy, Check, Set, SetTests, SetWrites };

// The kernel sets this processor runs, one batch-<set> method each.
const std::vector<const quarlin::detail::KernelSet*>& sets_here() {
    static const auto sets = quarlin::testing::kernel_sets_here();
    return sets;
}

// Whether the method applied every entry; the unchecked loop always does.
template <Method method>
bool apply(std::span<std::uint8_t> image, const std::vector<Relocation>& list,
           const quarlin::detail::KernelSet* set = nullptr) {
    if constexpr (method == Method::Set) {
        return quarlin::detail::apply_with(*set, image, list, image_base).has_value();
    } else if constexpr (method == Method::SetTests) {
        const auto checks = quarlin::detail::checks_for(image.size(), image_base);
        return set->first_failing(checks, list) == list.size();
    } else if constexpr (method == Method::SetWrites) {
        quarlin::detail::write_chosen(*set, image, list, image_base);
        return true;
    } else if constexpr (method == Method::Batch) {
        return quarlin::apply_relocations(image, list, image_base).has_value();
    } else if constexpr (method == Method::Loop) {
        for (const Relocation& r : list) {
            if (!quarlin::apply_relocation(image, r.offset, r.type, r.value, image_base))
                [[unlikely]]
                return false;
        }
        return true;
    } else if constexpr (method == Method::Check) {
        return quarlin::check_relocations(image.size(), list, image_base).empty();
    } else if constexpr (method == Method::Raw) {
        for (const Relocation& r : list) quarlin::bench::write_unchecked(image.data(), r);
        return true;
    } else if constexpr (method == Method::Touch) {
        // A select, not a branch: type 0's offsets lie anywhere.
        for (const Relocation& r : list) ++image[r.offset < image.size() ? r.offset : 0];
        return true;
    } else {
        return true;
    }
}

// A case's image as it was before any list was applied, the copy a call patches, and its lists.
struct Pool {
    std::vector<std::uint8_t> pristine;
    std::vector<std::uint8_t> image;
    std::vector<std::vector<Relocation>> lists;
    bool same_bytes;  // whether the three methods turn the image into the same bytes
};

Pool build_pool(const Case& c) {
    std::mt19937_64 random(c.entries + std::size_t(c.layout));
    Pool pool;
    const std::size_t image_size =
        c.image_size != 0 ? c.image_size
                          : c.entries * (c.layout == Layout::Packed ? packed_bytes : spread_bytes);
    pool.pristine.resize(image_size);
    for (std::size_t at = 0; at < image_size; at += 8) {
        const std::uint64_t bytes = random();
        std::memcpy(pool.pristine.data() + at, &bytes, std::min<std::size_t>(8, image_size - at));
    }
    pool.image = pool.pristine;
    const std::size_t count = std::max<std::size_t>(1, pool_entries / c.entries);
    for (std::size_t i = 0; i < count; ++i) {
        auto list = quarlin::bench::make_list(c.entries, c.types, c.layout, image_size, random);
        if (c.first) {
            const auto first = quarlin::bench::make_list(misleading_entries, c.types, *c.first,
                                                         image_size, random);
            std::ranges::copy(first, list.begin());
        }
        pool.lists.push_back(std::move(list));
    }
    // Once, untimed: the methods must write the same bytes, the batch through every set too.
    std::vector<std::uint8_t> batch = pool.pristine, loop = pool.pristine, raw = pool.pristine;
    pool.same_bytes = apply<Method::Batch>(batch, pool.lists[0]) &&
                      apply<Method::Loop>(loop, pool.lists[0]) &&
                      apply<Method::Raw>(raw, pool.lists[0]) && batch == loop && loop == raw;
    for (const quarlin::detail::KernelSet* set : sets_here()) {
        std::vector<std::uint8_t> through_set = pool.pristine;
        pool.same_bytes &=
            apply<Method::Set>(through_set, pool.lists[0], set) && through_set == loop;
    }
    if (c.image_size != 0) pool.pristine = {};  // patched in place: no copy to make
    return pool;
}

// Built on first use, so that listing the benchmarks builds nothing, and kept for the run.
Pool& pool_for(const Case& c) {
    static std::map<const Case*, Pool> pools;
    auto found = pools.find(&c);
    if (found == pools.end()) found = pools.emplace(&c, build_pool(c)).first;
    return found->second;
}

template <Method method>
void run(benchmark::State& state, const Case& c, const quarlin::detail::KernelSet* set = nullptr) {
    Pool& pool = pool_for(c);
    if (!pool.same_bytes) state.SkipWithError("the methods wrote different bytes");
    std::size_t next = 0;
    for (auto _ : state) {
        if (c.image_size == 0)
            std::memcpy(pool.image.data(), pool.pristine.data(), pool.image.size());
        if (!apply<method>(pool.image, pool.lists[next], set)) [[unlikely]]
            state.SkipWithError("a relocation failed");
        next = next + 1 == pool.lists.size() ? 0 : next + 1;
        benchmark::ClobberMemory();
    }
    state.counters["entries"] = double(c.entries);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(c.entries));
}

constexpr std::pair<const char*,
                    void (*)(benchmark::State&, const Case&, const quarlin::detail::KernelSet*)>
    methods[] = {{"batch", run<Method::Batch>}, {"loop", run<Method::Loop>},
                 {"raw", run<Method::Raw>},     {"touch", run<Method::Touch>},
                 {"copy", run<Method::Copy>},   {"check", run<Method::Check>}};

constexpr std::pair<const char*,
                    void (*)(benchmark::State&, const Case&, const quarlin::detail::KernelSet*)>
    set_methods[] = {{"batch-", run<Method::Set>},
                     {"tests-", run<Method::SetTests>},
                     {"writes-", run<Method::SetWrites>}};

// The summary takes the copy's share off each method.
constexpr int case_width = 38;

class SummaryReporter : public quarlin::bench::PerEntryReporter {
  public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        print_ratios();
        print_checks();
        print_sets();
    }

  private:
    void print_ratios() const {
        std::cout << "\nns per entry, the image's copy taken off where there is one (lower is"
                     " better); x/y = time of x / time of y\n"
                  << std::left << std::setw(case_width) << "case" << std::right;
        for (const char* column :
             {"batch", "loop", "raw", "touch", "loop/batch", "batch/touch", "batch/raw", "copy"})
            std::cout << std::setw(column[0] == 'b' || column[0] == 'l' ? 12 : 8) << column;
        std::cout << '\n' << std::fixed << std::setprecision(2);
        for (const Case& c : cases) {
            const double copy = c.image_size == 0 ? lookup("copy", c.name) : 0;
            const double batch = lookup("batch", c.name) - copy;
            const double loop = lookup("loop", c.name) - copy;
            const double raw = lookup("raw", c.name) - copy;
            const double touch = lookup("touch", c.name) - copy;
            if (copy < 0 || batch <= 0 || loop <= 0 || raw <= 0 || touch <= 0) continue;
            std::cout << std::left << std::setw(case_width) << c.name << std::right << std::setw(12)
                      << batch << std::setw(12) << loop << std::setw(8) << raw << std::setw(8)
                      << touch << std::setw(12) << loop / batch << std::setw(12) << batch / touch
                      << std::setw(12) << batch / raw << std::setw(8) << copy << '\n';
        }
    }

    void print_checks() const {
        std::cout
            << "\ncheck_relocations against apply_relocations on the same lists, ns per entry,"
               " the copy taken off\n"
            << std::left << std::setw(case_width) << "case" << std::right << std::setw(8) << "check"
            << std::setw(8) << "batch" << std::setw(14) << "check/batch" << '\n';
        for (const Case& c : cases) {
            const double copy = lookup("copy", c.name);
            const double check = lookup("check", c.name) - copy;
            const double batch = lookup("batch", c.name) - copy;
            if (copy < 0 || check <= 0 || batch <= 0) continue;
            std::cout << std::left << std::setw(case_width) << c.name << std::right << std::setw(8)
                      << check << std::setw(8) << batch << std::setw(14) << check / batch << '\n';
        }
    }

    // Each set's batch beside the loop: never below it is loop/set >= 1.
    void print_sets() const {
        std::cout << "\nthe batch through each kernel set, ns per entry, the copy taken off;"
                     " loop/<set> = time of the loop / time of the batch through the set\n"
                  << std::left << std::setw(case_width) << "case" << std::right << std::setw(8)
                  << "loop";
        for (const quarlin::detail::KernelSet* set : sets_here())
            std::cout << std::setw(10) << set->name << std::setw(14)
                      << "loop/" + std::string(set->name);
        std::cout << '\n';
        for (const Case& c : cases) {
            const double copy = c.image_size == 0 ? lookup("copy", c.name) : 0;
            const double loop = lookup("loop", c.name) - copy;
            if (copy < 0 || loop <= 0) continue;
            std::cout << std::left << std::setw(case_width) << c.name << std::right << std::setw(8)
                      << loop;
            for (const quarlin::detail::KernelSet* set : sets_here()) {
                const double batch = lookup("batch-" + std::string(set->name), c.name) - copy;
                std::cout << std::setw(10) << batch << std::setw(14)
                          << (batch > 0 ? loop / batch : 0);
            }
            std::cout << '\n';
        }
        print_passes();
        std::cout << "\nchecking lists with failures against loops of single checks, ns per"
                     " entry\n"
                  << std::left << std::setw(18) << "case" << std::right;
        for (const char* column :
             {"batch", "loop", "loop/batch", "C batch", "C loop", "loop/batch"})
            std::cout << std::setw(12) << column;
        std::cout << '\n';
        for (const auto& c : quarlin::bench::failing_cases) {
            const double batch = lookup("check-batch", c.name), loop = lookup("check-loop", c.name);
            const double c_batch = lookup("c-check-batch", c.name);
            const double c_loop = lookup("c-check-loop", c.name);
            if (batch <= 0 || loop <= 0 || c_batch <= 0 || c_loop <= 0) continue;
            std::cout << std::left << std::setw(18) << c.name << std::right << std::setw(12)
                      << batch << std::setw(12) << loop << std::setw(12) << loop / batch
                      << std::setw(12) << c_batch << std::setw(12) << c_loop << std::setw(12)
                      << c_loop / c_batch << '\n';
        }
    }

    // Each set's test pass and chosen writer alone beside the loop and touch: the batch reads the
    // list twice, so where tests + writes exceed the loop, so does the batch.
    void print_passes() const {
        std::cout << "\neach set's test pass and chosen writer alone, ns per entry, the copy taken"
                     " off\n"
                  << std::left << std::setw(case_width) << "case" << std::right << std::setw(8)
                  << "loop" << std::setw(8) << "touch";
        for (const quarlin::detail::KernelSet* set : sets_here())
            for (const char* column : {"tests-", "writes-", "batch-"})
                std::cout << std::setw(15) << column + std::string(set->name);
        std::cout << '\n';
        for (const Case& c : cases) {
            const double copy = c.image_size == 0 ? lookup("copy", c.name) : 0;
            const double loop = lookup("loop", c.name) - copy;
            if (copy < 0 || loop <= 0 || lookup("tests-scalar", c.name) <= 0) continue;
            std::cout << std::left << std::setw(case_width) << c.name << std::right << std::setw(8)
                      << loop << std::setw(8) << lookup("touch", c.name) - copy;
            for (const quarlin::detail::KernelSet* set : sets_here())
                for (const char* method : {"tests-", "writes-", "batch-"})
                    std::cout << std::setw(15)
                              << lookup(method + std::string(set->name), c.name) - copy;
            std::cout << '\n';
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    for (const Case& c : cases) {
        for (const auto& [method_name, method] : methods) {
            // A case patched in place makes no copy to measure.
            if (c.image_size != 0 && method == run<Method::Copy>) continue;
            benchmark::RegisterBenchmark(
                (std::string(method_name) + "/" + c.name).c_str(),
                [&c, method](benchmark::State& state) { method(state, c, nullptr); })
                ->Unit(benchmark::kMicrosecond);
        }
        for (const quarlin::detail::KernelSet* set : sets_here()) {
            for (const auto& [prefix, method] : set_methods) {
                benchmark::RegisterBenchmark(
                    (prefix + std::string(set->name) + "/" + c.name).c_str(),
                    [&c, set, method](benchmark::State& state) { method(state, c, set); })
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    for (const auto& c : quarlin::bench::failing_cases) {
        for (const auto& [method_name, method] : quarlin::bench::failing_methods) {
            benchmark::RegisterBenchmark(
                (std::string(method_name) + "/" + c.name).c_str(),
                [&c, method](benchmark::State& state) { method(state, c); })
                ->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
