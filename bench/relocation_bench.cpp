// apply_relocation per accepted type against an unchecked loop that writes the same bytes: the
// ratio checked/raw is what the tests and the error path cost on top of the physical limit.
// Every case shares one image of each size, and both loops of a case share its list, all built
// once: memory allocated apart may lie on pages that the machine reaches at different speeds.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <new>
#include <random>
#include <span>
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
    std::span<std::uint8_t> image;
    std::vector<std::size_t> offsets;
    std::vector<std::uint64_t> values;
};

Workload make_workload(std::uint32_t type, Layout layout, std::span<std::uint8_t> image) {
    const std::size_t width = quarlin::testing::field_shape(type)->width;
    const std::size_t list = layout == Layout::CacheSequential ? small_list : fields;
    Workload w;
    w.image = image;
    w.offsets.resize(list);
    w.values.resize(list);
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

// Each applies the list as many times as makes a million fields. Both are functions of their
// own, compiled alike, with none of the benchmark's state live around their loops; they work on
// copies of the spans, since a store through a byte pointer might change anything behind `w`.
template <std::uint32_t Type>
[[gnu::noinline]] bool apply_checked(const Workload& w) {
    const std::span<std::uint8_t> image = w.image;
    const std::span<const std::size_t> offsets = w.offsets;
    const std::span<const std::uint64_t> values = w.values;
    for (std::size_t round = 0; round < fields / offsets.size(); ++round) {
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            if (!quarlin::apply_relocation(image, offsets[i], Type, values[i], base)) [[unlikely]]
                return false;
        }
    }
    return true;
}

template <std::uint32_t Type>
[[gnu::noinline]] void apply_raw(const Workload& w) {
    std::uint8_t* const image = w.image.data();
    const std::span<const std::size_t> offsets = w.offsets;
    const std::span<const std::uint64_t> values = w.values;
    for (std::size_t round = 0; round < fields / offsets.size(); ++round) {
        for (std::size_t i = 0; i < offsets.size(); ++i)
            raw_patch<Type>(image, offsets[i], values[i]);
    }
}

template <std::uint32_t Type>
void checked(benchmark::State& state, const Workload& w) {
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        if (!apply_checked<Type>(w)) state.SkipWithError("a relocation failed");
        benchmark::ClobberMemory();
    }
    state.counters["allocations"] = double(allocations.load() - before);
    state.SetItemsProcessed(std::int64_t(state.iterations() * fields));
}

template <std::uint32_t Type>
void raw(benchmark::State& state, const Workload& w) {
    for (auto _ : state) {
        apply_raw<Type>(w);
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

struct Images {
    std::vector<std::uint8_t> small = std::vector<std::uint8_t>(small_image, 0x5A);
    std::vector<std::uint8_t> large = std::vector<std::uint8_t>(large_image, 0x5A);
};

// The type's cases, each with its workload kept in `workloads` while the benchmarks run.
template <std::uint32_t Type>
void register_type(const char* name, Images& images, std::deque<Workload>& workloads) {
    for (std::int64_t layout = 0; layout < 3; ++layout) {
        const Workload& w = workloads.emplace_back(
            make_workload(Type, Layout(layout),
                          Layout(layout) == Layout::CacheSequential ? images.small : images.large));
        const std::string suffix = std::string("/") + name + "/" + layout_name(layout);
        benchmark::RegisterBenchmark(("raw" + suffix).c_str(), [&w](benchmark::State& state) {
            raw<Type>(state, w);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("checked" + suffix).c_str(), [&w](benchmark::State& state) {
            checked<Type>(state, w);
        })->Unit(benchmark::kMillisecond);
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
    Images images;
    std::deque<Workload> workloads;
    register_type<1>("Abs8", images, workloads);
    register_type<2>("Abs16", images, workloads);
    register_type<3>("Field20", images, workloads);
    register_type<4>("Abs32", images, workloads);
    register_type<5>("Abs64", images, workloads);
    register_type<6>("ImageRel16Scaled4", images, workloads);
    register_type<7>("Field18Scaled4", images, workloads);
    register_type<8>("Field19Scaled4", images, workloads);
    register_type<9>("Run", images, workloads);
    register_type<14>("Abs16Scaled8", images, workloads);
    register_type<15>("Abs16Scaled16", images, workloads);
    register_type<16>("Abs16Scaled32", images, workloads);
    register_type<17>("Field21", images, workloads);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
