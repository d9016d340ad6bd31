// apply_relocation against a loop of unchecked stores that writes the same bytes: the ratio
// checked/raw is what the tests and the error path cost a caller's loop. The `listed` cases read
// each entry's type at run time, as a linker reads it from a relocation list: one type per list,
// and a mixed list. The `constant` cases pass a compile-time type, so the type switch folds away.

// GCC sees the counting operator new below inlined into Google Benchmark's registration and pairs
// it with the sized delete of the registration's clean-up path, which is the matching one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <benchmark/benchmark.h>
#pragma GCC diagnostic pop

#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "lists.hpp"
#include "quarlin/relocation.hpp"

using quarlin::Relocation;
using quarlin::bench::image_base;
using quarlin::bench::Layout;
using quarlin::testing::allocations;

namespace {

constexpr std::size_t fields = std::size_t{1} << 20;
constexpr std::size_t small_image = 32 * 1024;  // stays in the first-level cache
constexpr std::size_t large_image = 64 * 1024 * 1024;
// In the cache-resident case the list stays in the second-level cache too, applied as many times
// as makes a million fields: streaming 24 MiB of entries through a cache shared with other work
// would hide the tests' cost and swamp it in noise.
constexpr std::size_t small_list = 8 * 1024;

// In place of a type number: the loop reads each entry's type.
constexpr std::uint32_t listed = 0xFFFF'FFFF;

struct Workload {
    std::vector<std::uint8_t> image;
    std::vector<Relocation> list;
    std::size_t rounds;  // times the list is applied, a million fields in all
};

Workload build_workload(std::span<const std::uint32_t> types, Layout layout) {
    const bool small = layout == Layout::Packed;
    const std::size_t count = small ? small_list : fields;
    std::mt19937_64 random(types.size() == 1 ? types[0] : 2024);
    Workload w{
        std::vector<std::uint8_t>(small ? small_image : large_image, 0x5A), {}, fields / count};
    w.list = quarlin::bench::make_list(count, types, layout, w.image.size(), random);
    return w;
}

// Google Benchmark calls a case several times a repetition, to find its count of iterations: the
// case's workload is kept for those calls, and built afresh, at a new place in memory, when
// another case runs.
Workload& workload(const std::vector<std::uint32_t>& types, Layout layout) {
    static std::pair<std::vector<std::uint32_t>, Layout> kept_for;
    static Workload kept;
    if (kept.list.empty() || kept_for != std::pair(types, layout)) {
        kept = {};  // frees the last one first
        kept = build_workload(types, layout);
        kept_for = {types, layout};
    }
    return kept;
}

// A caller's loop as a linker writes it, ending at the first failure. One that went on past a
// failure would have to keep its state across the failure path's call, in the few registers a
// call preserves, and would reload the rest from the stack for every field.
template <std::uint32_t Type>
bool apply_checked(std::span<std::uint8_t> image, const std::vector<Relocation>& list) {
    for (const Relocation& r : list) {
        const std::uint32_t type = Type == listed ? r.type : Type;
        if (!quarlin::apply_relocation(image, r.offset, type, r.value, image_base)) [[unlikely]]
            return false;
    }
    return true;
}

template <std::uint32_t Type>
void apply_raw(std::span<std::uint8_t> image, const std::vector<Relocation>& list) {
    for (const Relocation& r : list) {
        const std::uint32_t type = Type == listed ? r.type : Type;
        quarlin::bench::write_unchecked(image.data(), {r.offset, type, r.value});
    }
}

// Whether both loops turn the same image into the same bytes; run once per case, untimed, on
// random bytes, so that a loop that keeps a bit it should write, or the other way round, shows.
template <std::uint32_t Type>
bool same_bytes(const Workload& w) {
    std::mt19937_64 random(Type);
    std::vector<std::uint8_t> checked(w.image.size());
    for (auto& byte : checked) byte = std::uint8_t(random());
    std::vector<std::uint8_t> raw = checked;
    const bool applied = apply_checked<Type>(checked, w.list);
    apply_raw<Type>(raw, w.list);
    return applied && checked == raw;
}

template <std::uint32_t Type>
void checked(benchmark::State& state, const std::vector<std::uint32_t>& types, Layout layout) {
    Workload& w = workload(types, layout);
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        for (std::size_t round = 0; round < w.rounds; ++round) {
            if (!apply_checked<Type>(w.image, w.list)) [[unlikely]]
                state.SkipWithError("a relocation failed");
        }
        benchmark::ClobberMemory();
    }
    state.counters["allocations"] = double(allocations.load() - before);
    state.counters["entries"] = double(fields);
    state.SetItemsProcessed(std::int64_t(state.iterations() * fields));
}

template <std::uint32_t Type>
void raw(benchmark::State& state, const std::vector<std::uint32_t>& types, Layout layout) {
    Workload& w = workload(types, layout);
    // The benchmark's set-up runs several times a case; comparing once is enough.
    static std::set<std::pair<std::vector<std::uint32_t>, Layout>> compared;
    if (compared.insert({types, layout}).second && !same_bytes<Type>(w))
        state.SkipWithError("the loops wrote different bytes");
    for (auto _ : state) {
        for (std::size_t round = 0; round < w.rounds; ++round) apply_raw<Type>(w.image, w.list);
        benchmark::ClobberMemory();
    }
    state.counters["entries"] = double(fields);
    state.SetItemsProcessed(std::int64_t(state.iterations() * fields));
}

const char* layout_name(Layout layout) {
    switch (layout) {
        case Layout::Packed:
            return "cache-sequential";
        case Layout::Strided:
            return "64MiB-sequential";
        case Layout::Random:
            return "64MiB-random";
    }
    return "?";
}

// raw/VIEW/NAME/LAYOUT and checked/VIEW/NAME/LAYOUT for each layout.
template <std::uint32_t Type>
void register_case(const std::string& view, const std::string& name,
                   std::vector<std::uint32_t> types) {
    for (Layout layout : {Layout::Packed, Layout::Strided, Layout::Random}) {
        const std::string suffix = "/" + view + "/" + name + "/" + layout_name(layout);
        benchmark::RegisterBenchmark(("raw" + suffix).c_str(), raw<Type>, types, layout)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("checked" + suffix).c_str(), checked<Type>, types, layout)
            ->Unit(benchmark::kMillisecond);
    }
}

template <std::uint32_t Type>
void register_type(const char* name) {
    register_case<listed>("listed", name, {Type});
    register_case<Type>("constant", name, {Type});
}

// Prints, after the usual table, ns per relocation (CPU time, the median when repeated) and
// checked/raw for every case, the listed ones first.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median") continue;
            if (!aggregate && run.repetitions > 1) continue;
            const std::string name = run.run_name.function_name;
            const auto slash = name.find('/');
            const double ns = run.GetAdjustedCPUTime() * 1e6 / double(fields);
            auto& entry = cases_[name.substr(slash + 1)];
            (name.starts_with("raw") ? entry.raw : entry.checked) = ns;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::cout << "\nns per relocation (median), checked/raw\n";
        for (const char* view : {"listed/", "constant/"}) {
            for (const auto& [name, entry] : cases_) {
                if (!name.starts_with(view)) continue;
                std::cout << "  " << name << ": raw " << entry.raw << ", checked " << entry.checked
                          << ", ratio " << entry.checked / entry.raw << '\n';
            }
        }
    }

  private:
    struct Entry {
        double raw = 0, checked = 0;
    };
    std::map<std::string, Entry> cases_;
};

}  // namespace

int main(int argc, char** argv) {
    register_case<listed>(
        "listed", "Mixed",
        {std::begin(quarlin::bench::accepted_types), std::end(quarlin::bench::accepted_types)});
    register_type<1>("Abs8");
    register_type<2>("Abs16");
    register_type<3>("Field20");
    register_type<4>("Abs32");
    register_type<5>("Abs64");
    register_type<6>("ImageRel16Scaled4");
    register_type<7>("Field18Scaled4");
    register_type<8>("Field19Scaled4");
    register_type<9>("Run");
    register_type<14>("Abs16Scaled8");
    register_type<15>("Abs16Scaled16");
    register_type<16>("Abs16Scaled32");
    register_type<17>("Field21");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
