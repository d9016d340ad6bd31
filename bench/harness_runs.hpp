#pragma once

// What the benchmarks of whole unitcheck::run calls share: a command line made of strings, and
// the time per check, standard output pointed at /dev/null while they run.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <unitcheck/unitcheck.hpp>

#include "silenced.hpp"

namespace bench {

// Each iteration runs `checks` with the command line `args` (argv[0] first), the report to
// /dev/null; the time per check is the counter per_check. A failed check is an error.
inline void time_runs(benchmark::State& state, std::span<const unitcheck::Check> checks,
                      std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int status = 0;
    {
        const unitcheck::bench::Silenced quiet;
        for (auto _ : state) status |= unitcheck::run(checks, int(args.size()), argv.data());
    }
    if (status != 0) state.SkipWithError("a check failed");
    state.counters["per_check"] =
        benchmark::Counter(double(state.iterations() * checks.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace bench
