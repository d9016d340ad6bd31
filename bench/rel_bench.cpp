// apply_rel_relocations against apply_relocations given the same values with the addends already
// added, and against the plain form a caller writes: every addend read with read_field into a
// list of its own, then the batch. The lists are mixed-type, valid once the addends are added,
// 1 Ki to 1 Mi entries at random over a 64 KiB image; an iteration copies the image as it was
// before any list and applies one list, so that every call reads the same addends. The copy is
// measured alone, and the summary takes it off.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lists.hpp"
#include "per_entry_reporter.hpp"
#include "quarlin/quarlin.hpp"

namespace {

using quarlin::Relocation;
using quarlin::bench::image_base;

constexpr std::size_t image_size = 64 * 1024;
constexpr std::size_t sizes[] = {1024, 16 * 1024, 1'000'000};

// A REL list and the same list with its addends added, both valid for `pristine`.
struct Pool {
    std::vector<std::uint8_t> pristine, image;
    std::vector<Relocation> rel, added;
    std::vector<Relocation> scratch;  // the plain form's list of sums
    bool same_bytes = false;
};

enum class Method { Rel, Added, Plain, Copy };

bool apply(Method method, Pool& pool) {
    switch (method) {
        case Method::Rel:
            return quarlin::apply_rel_relocations(pool.image, pool.rel, image_base).has_value();
        case Method::Added:
            return quarlin::apply_relocations(pool.image, pool.added, image_base).has_value();
        case Method::Plain:
            pool.scratch.resize(pool.rel.size());
            for (std::size_t i = 0; i < pool.rel.size(); ++i) {
                const Relocation& r = pool.rel[i];
                const auto addend = quarlin::read_field(pool.image, r.offset, r.type, 0);
                if (!addend || r.value + *addend < r.value) [[unlikely]]
                    return false;
                pool.scratch[i] = {r.offset, r.type, r.value + *addend};
            }
            return quarlin::apply_relocations(pool.image, pool.scratch, image_base).has_value();
        case Method::Copy:
            return true;
    }
    return false;
}

Pool build_pool(std::size_t entries) {
    std::mt19937_64 random(entries);
    Pool pool;
    pool.pristine.resize(image_size);
    for (auto& byte : pool.pristine) byte = std::uint8_t(random());
    pool.added = quarlin::bench::make_list(entries, quarlin::bench::accepted_types,
                                           quarlin::bench::Layout::Random, image_size, random);
    // S = V - A keeps the sum V valid; where the field's addend exceeds V, S = 0 applies A itself,
    // which reads back as a valid value.
    for (Relocation& r : pool.added) {
        const std::uint64_t addend = *quarlin::read_field(pool.pristine, r.offset, r.type, 0);
        const std::uint64_t symbol = r.value >= addend ? r.value - addend : 0;
        pool.rel.push_back({r.offset, r.type, symbol});
        r.value = symbol + addend;
    }
    std::vector<std::uint8_t> results[3];
    bool applied = true;
    for (const Method method : {Method::Rel, Method::Added, Method::Plain}) {
        pool.image = pool.pristine;
        applied = apply(method, pool) && applied;
        results[std::size_t(method)] = pool.image;
    }
    pool.same_bytes = applied && results[0] == results[1] && results[1] == results[2];
    return pool;
}

Pool& pool_for(std::size_t entries) {
    static std::map<std::size_t, Pool> pools;
    auto found = pools.find(entries);
    if (found == pools.end()) found = pools.emplace(entries, build_pool(entries)).first;
    return found->second;
}

void run(benchmark::State& state, Method method, std::size_t entries) {
    Pool& pool = pool_for(entries);
    if (!pool.same_bytes) state.SkipWithError("the methods wrote different bytes");
    pool.image = pool.pristine;
    for (auto _ : state) {
        std::memcpy(pool.image.data(), pool.pristine.data(), image_size);
        if (!apply(method, pool)) [[unlikely]]
            state.SkipWithError("a relocation failed");
        benchmark::ClobberMemory();
    }
    state.counters["entries"] = double(entries);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(entries));
}

constexpr std::pair<const char*, Method> methods[] = {{"rel", Method::Rel},
                                                      {"added", Method::Added},
                                                      {"plain", Method::Plain},
                                                      {"copy", Method::Copy}};

// The console's report, then ns per entry with the copy taken off and the ratios, from the medians
// when repeated, in CPU time.
class SummaryReporter : public quarlin::bench::PerEntryReporter {
  public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::cout << "\nns per entry over 64 KiB, the copy taken off; rel/added is the budget's "
                     "ratio (at most 1.5)\n"
                  << std::left << std::setw(12) << "entries" << std::right;
        for (const char* column : {"rel", "added", "plain", "rel/added", "plain/added"})
            std::cout << std::setw(12) << column;
        std::cout << '\n' << std::fixed << std::setprecision(2);
        for (const std::size_t entries : sizes) {
            const double copy = lookup("copy", entries);
            const double rel = lookup("rel", entries) - copy;
            const double added = lookup("added", entries) - copy;
            const double plain = lookup("plain", entries) - copy;
            if (rel <= 0 || added <= 0 || plain <= 0) continue;
            std::cout << std::left << std::setw(12) << entries << std::right << std::setw(12) << rel
                      << std::setw(12) << added << std::setw(12) << plain << std::setw(12)
                      << rel / added << std::setw(12) << plain / added << '\n';
        }
    }

  private:
    double lookup(const std::string& method, std::size_t entries) const {
        return PerEntryReporter::lookup(method, std::to_string(entries));
    }
};

}  // namespace

int main(int argc, char** argv) {
    for (const std::size_t entries : sizes) {
        for (const auto& [name, method] : methods) {
            benchmark::RegisterBenchmark(
                (std::string(name) + "/" + std::to_string(entries)).c_str(),
                [method, entries](benchmark::State& state) { run(state, method, entries); })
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
