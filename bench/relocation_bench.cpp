// apply_relocation per accepted type against an unchecked loop that writes the same bytes: the
// ratio checked/raw is what the tests and the error path cost on top of the physical limit.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "field_decoder.hpp"
#include "quarlin/relocation.hpp"

using quarlin::testing::allocations;

namespace {

constexpr std::uint32_t base = 0x4C000;
constexpr std::size_t fields = std::size_t{1} << 20;
constexpr std::size_t small_image = 32 * 1024;  // stays in the first-level cache
constexpr std::size_t large_image = 64 * 1024 * 1024;
// In the cache-resident case the list of fields stays in the second-level cache too, applied as
// many times as makes a million fields: streaming 16 MiB of offsets and values through a cache
// shared with other work would hide the tests' cost and swamp it in noise.
constexpr std::size_t small_list = 8 * 1024;

enum class Layout { CacheSequential, LargeSequential, LargeRandom };

struct Workload {
    std::vector<std::uint8_t> image;
    std::vector<std::size_t> offsets;
    std::vector<std::uint64_t> values;
    std::size_t rounds;  // times the list is applied, a million fields in all
};

Workload make_workload(std::uint32_t type, Layout layout) {
    const std::size_t width = quarlin::testing::field_shape(type)->width;
    const bool small = layout == Layout::CacheSequential;
    const std::size_t list = small ? small_list : fields;
    Workload w;
    w.image.assign(small ? small_image : large_image, 0x5A);
    w.offsets.resize(list);
    w.values.resize(list);
    w.rounds = fields / list;
    std::mt19937_64 random(type);
    const std::size_t slots = (w.image.size() - 8) / width;
    for (std::size_t i = 0; i < list; ++i) {
        switch (layout) {
            case Layout::CacheSequential:
                w.offsets[i] = (i % slots) * width;
                break;
            case Layout::LargeSequential:
                w.offsets[i] = i * (large_image / fields);
                break;
            case Layout::LargeRandom:
                w.offsets[i] = (random() % slots) * width;
                break;
        }
        // Fibonacci hashing spreads the index over the field's bits.
        w.values[i] = quarlin::testing::valid_value(type, i * 0x9E37'79B9'7F4A'7C15u, base);
    }
    return w;
}

void store_le(std::uint8_t* at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) at[i] = std::uint8_t(value >> (8 * i));
}

std::uint32_t load_le32(const std::uint8_t* at) {
    std::uint32_t word;
    std::memcpy(&word, at, 4);
    return word;
}

// The same bytes apply_relocation writes, with no test at all.
template <std::uint32_t Type>
void raw_patch(std::uint8_t* image, std::size_t offset, std::uint64_t value) {
    std::uint8_t* at = image + offset;
    const auto word_field = [at](std::uint32_t mask, std::uint32_t bits) {
        store_le(at, (load_le32(at) & ~mask) | bits, 4);
    };
    if constexpr (Type == 1)
        *at = std::uint8_t(value);
    else if constexpr (Type == 2)
        store_le(at, value, 2);
    else if constexpr (Type == 4)
        store_le(at, value, 4);
    else if constexpr (Type == 5)
        store_le(at, value, 8);
    else if constexpr (Type == 6)
        store_le(at, (value - base) >> 2, 2);
    else if constexpr (Type == 14)
        store_le(at, value >> 3, 2);
    else if constexpr (Type == 15)
        store_le(at, value >> 4, 2);
    else if constexpr (Type == 16)
        store_le(at, value >> 5, 2);
    else if constexpr (Type == 3)
        word_field(0x000F'FFFF, std::uint32_t(value));
    else if constexpr (Type == 17)
        word_field(0x001F'FFFF, std::uint32_t(value));
    else if constexpr (Type == 7)
        word_field(0x0003'FFFF, std::uint32_t(value >> 2));
    else if constexpr (Type == 8)
        word_field(0x0007'FFFF, std::uint32_t(value >> 2));
    else if constexpr (Type == 9) {
        const auto units = std::uint32_t((value - base) >> 2);
        word_field(0x000F'0FFF, (units & 0xF000) << 4 | (units & 0x0FFF));
    }
}

// A caller's loop as a linker writes it, ending at the first failure. One that went on past a
// failure would have to keep its state across the failure path's call, in the few registers a
// call preserves, and would reload the rest from the stack for every field.
template <std::uint32_t Type>
bool apply_list(Workload& w) {
    for (std::size_t i = 0; i < w.offsets.size(); ++i) {
        if (!quarlin::apply_relocation(w.image, w.offsets[i], Type, w.values[i], base)) [[unlikely]]
            return false;
    }
    return true;
}

template <std::uint32_t Type>
void checked(benchmark::State& state) {
    Workload w = make_workload(Type, Layout(state.range(0)));
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        for (std::size_t round = 0; round < w.rounds; ++round) {
            if (!apply_list<Type>(w)) [[unlikely]]
                state.SkipWithError("a relocation failed");
        }
        benchmark::ClobberMemory();
    }
    state.counters["allocations"] = double(allocations.load() - before);
    state.SetItemsProcessed(std::int64_t(state.iterations() * fields));
}

template <std::uint32_t Type>
void raw(benchmark::State& state) {
    Workload w = make_workload(Type, Layout(state.range(0)));
    for (auto _ : state) {
        for (std::size_t round = 0; round < w.rounds; ++round) {
            for (std::size_t i = 0; i < w.offsets.size(); ++i)
                raw_patch<Type>(w.image.data(), w.offsets[i], w.values[i]);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * fields));
}

const char* layout_name(std::int64_t layout) {
    switch (Layout(layout)) {
        case Layout::CacheSequential:
            return "cache-sequential";
        case Layout::LargeSequential:
            return "64MiB-sequential";
        case Layout::LargeRandom:
            return "64MiB-random";
    }
    return "?";
}

template <std::uint32_t Type>
void register_type(const char* name) {
    for (std::int64_t layout = 0; layout < 3; ++layout) {
        const std::string suffix = std::string("/") + name + "/" + layout_name(layout);
        benchmark::RegisterBenchmark(("raw" + suffix).c_str(), raw<Type>)
            ->Arg(layout)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("checked" + suffix).c_str(), checked<Type>)
            ->Arg(layout)
            ->Unit(benchmark::kMillisecond);
    }
}

// Prints, after the usual table, ns per relocation and checked/raw for every case.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median") continue;
            std::string name = run.run_name.function_name;
            const auto slash = name.find('/');
            const double ns = run.GetAdjustedRealTime() * 1e6 / double(fields);
            auto& entry = cases_[name.substr(slash + 1)];
            (name.starts_with("raw") ? entry.raw : entry.checked) = ns;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::cout << "\nns per relocation (median), checked/raw\n";
        for (const auto& [name, entry] : cases_) {
            std::cout << "  " << name << ": raw " << entry.raw << ", checked " << entry.checked
                      << ", ratio " << entry.checked / entry.raw << '\n';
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
