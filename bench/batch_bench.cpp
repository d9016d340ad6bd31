// apply_relocations against a loop of single apply_relocation calls and against an unchecked loop
// (a switch on the type, no tests) that writes the same bytes, on a million mixed-type entries
// that are all valid for the image. After the run a summary gives ns per relocation and the
// ratios, from the medians when repeated, in CPU time so that waits for a busy core stay out.
// The three methods of a case share one image and one list, built once: memory allocated apart
// may lie on pages that the machine reaches at different speeds, which would swamp the ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "field_decoder.hpp"
#include "quarlin/relocation.hpp"

namespace {

using quarlin::Relocation;

constexpr std::uint32_t image_base = 0x4C000;
constexpr std::size_t entries = 1'000'000;
constexpr std::uint32_t accepted[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16, 17};

enum class Layout {
    Packed,   // each field right after the one before, wrapping at the end of the image
    Strided,  // one field per 64-byte line, walking the image once
    Random,   // anywhere in the image
};

struct Workload {
    std::vector<std::uint8_t> image;
    std::vector<Relocation> relocations;
};

Workload make_workload(std::size_t image_size, Layout layout) {
    std::mt19937_64 random(2024);
    Workload w{std::vector<std::uint8_t>(image_size), {}};
    for (std::size_t i = 0; i < image_size; i += 8) {
        const std::uint64_t bytes = random();
        std::memcpy(&w.image[i], &bytes, std::min<std::size_t>(8, image_size - i));
    }
    w.relocations.reserve(entries);
    const std::size_t stride = image_size / entries;
    std::size_t next = 0;
    for (std::size_t i = 0; i < entries; ++i) {
        const std::uint32_t type = accepted[random() % std::size(accepted)];
        const std::size_t width = quarlin::testing::field_shape(type)->width;
        std::size_t offset = 0;
        switch (layout) {
            case Layout::Packed:
                if (next + width > image_size) next = 0;
                offset = next;
                next += width;
                break;
            case Layout::Strided:
                offset = i * stride;
                break;
            case Layout::Random:
                offset = random() % (image_size - 8);
                break;
        }
        // Type 0 never looks at its offset, so give it one far outside.
        if (type == 0) offset = random();
        w.relocations.push_back(
            {offset, type, quarlin::testing::valid_value(type, random(), image_base)});
    }
    return w;
}

// The same bytes as apply_relocation, with no test at all.
void write_unchecked(std::uint8_t* image, const Relocation& r) {
    std::uint8_t* const field = image + r.offset;
    const auto store = [&](std::uint64_t bits, std::size_t width) {
        std::memcpy(field, &bits, width);  // the benchmark runs on little-endian hosts
    };
    const auto update = [&](std::uint32_t mask, std::uint32_t bits) {
        std::uint32_t word;
        std::memcpy(&word, field, 4);
        word = (word & ~mask) | bits;
        std::memcpy(field, &word, 4);
    };
    const std::uint64_t v = r.value;
    switch (r.type) {
        case 1:
            return store(v, 1);
        case 2:
            return store(v, 2);
        case 3:
            return update(0x000F'FFFF, std::uint32_t(v));
        case 4:
            return store(v, 4);
        case 5:
            return store(v, 8);
        case 6:
            return store((v - image_base) >> 2, 2);
        case 7:
            return update(0x0003'FFFF, std::uint32_t(v >> 2));
        case 8:
            return update(0x0007'FFFF, std::uint32_t(v >> 2));
        case 9: {
            const auto units = std::uint32_t((v - image_base) >> 2);
            return update(0x000F'0FFF, (units & 0xF000) << 4 | (units & 0x0FFF));
        }
        case 14:
            return store(v >> 3, 2);
        case 15:
            return store(v >> 4, 2);
        case 16:
            return store(v >> 5, 2);
        case 17:
            return update(0x001F'FFFF, std::uint32_t(v));
        default:
            return;
    }
}

enum class Method { Batch, Loop, Raw };

// One function per method, so that each loop is compiled and laid out on its own.
template <Method method>
void run(benchmark::State& state, Workload& w) {
    const std::span<std::uint8_t> image(w.image);
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.image.data());
        if constexpr (method == Method::Batch) {
            if (!quarlin::apply_relocations(image, w.relocations, image_base))
                state.SkipWithError("apply_relocations failed");
        } else if constexpr (method == Method::Loop) {
            for (const Relocation& r : w.relocations) {
                if (!quarlin::apply_relocation(image, r.offset, r.type, r.value, image_base))
                    [[unlikely]] {
                    state.SkipWithError("apply_relocation failed");
                    break;
                }
            }
        } else {
            for (const Relocation& r : w.relocations) write_unchecked(image.data(), r);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(entries));
}

struct Case {
    const char* name;
    std::size_t image_size;
    Layout layout;
};
constexpr Case cases[] = {
    {"cache_64KiB_packed", 64 * 1024, Layout::Packed},
    {"cache_64KiB_random", 64 * 1024, Layout::Random},
    {"mem_64MiB_sequential", 64 * 1024 * 1024, Layout::Strided},
    {"mem_64MiB_random", 64 * 1024 * 1024, Layout::Random},
};
constexpr std::pair<const char*, void (*)(benchmark::State&, Workload&)> methods[] = {
    {"batch", run<Method::Batch>}, {"loop", run<Method::Loop>}, {"raw", run<Method::Raw>}};

// Passes everything on to the console and keeps ns per relocation of each benchmark, from the
// median when there are repetitions, for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median") continue;
            if (!aggregate && run.repetitions > 1) continue;
            const double ns = run.cpu_accumulated_time / double(run.iterations) * 1e9;
            ns_per_item_[run.run_name.function_name] = ns / double(entries);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::cout << "\nns per relocation (lower is better); speedup = loop / batch;"
                     " checked/raw = checked time / unchecked time\n"
                  << std::left << std::setw(24) << "case" << std::right << std::setw(8) << "batch"
                  << std::setw(8) << "loop" << std::setw(8) << "raw" << std::setw(10) << "speedup"
                  << std::setw(12) << "batch/raw" << std::setw(11) << "loop/raw" << '\n'
                  << std::fixed << std::setprecision(2);
        for (const Case& c : cases) {
            const double batch = lookup(c.name, "batch");
            const double loop = lookup(c.name, "loop");
            const double raw = lookup(c.name, "raw");
            if (batch <= 0 || loop <= 0 || raw <= 0) continue;
            std::cout << std::left << std::setw(24) << c.name << std::right << std::setw(8) << batch
                      << std::setw(8) << loop << std::setw(8) << raw << std::setw(10)
                      << loop / batch << std::setw(12) << batch / raw << std::setw(11) << loop / raw
                      << '\n';
        }
    }

  private:
    double lookup(const std::string& name, const std::string& method) const {
        const auto found = ns_per_item_.find(name + "/" + method);
        return found == ns_per_item_.end() ? 0 : found->second;
    }

    std::map<std::string, double> ns_per_item_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<Workload> workloads;
    for (const Case& c : cases) workloads.push_back(make_workload(c.image_size, c.layout));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        for (const auto& [method_name, method] : methods) {
            benchmark::RegisterBenchmark((std::string(cases[i].name) + "/" + method_name).c_str(),
                                         [&workload = workloads[i], method](
                                             benchmark::State& state) { method(state, workload); })
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
