// What --isolate costs per check: whole unitcheck::run calls over a list of trivial checks, each
// check on a thread of its own and each in a process of its own (this program started again in
// the harness's child form), one at a time and two at a time. Wall-clock time, since the work of
// an isolated check happens in other processes; the report goes to /dev/null.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <unitcheck/unitcheck.hpp>

#include "harness_runs.hpp"

namespace {

void adds_up() {
    unitcheck::expect_eq(1 + 1, 2);
}

constexpr std::size_t check_count = 16;

const std::array<unitcheck::Check, check_count> checks = [] {
    std::array<unitcheck::Check, check_count> list{};
    for (unitcheck::Check& entry : list) entry = unitcheck::check("trivial", &adds_up);
    return list;
}();

// Arguments: isolate (0 or 1), threads.
void run_checks(benchmark::State& state) {
    std::vector<std::string> args = {"isolate-bench", "--test-threads",
                                     std::to_string(state.range(1)), "-q"};
    if (state.range(0) != 0) args.emplace_back("--isolate");
    bench::time_runs(state, checks, std::move(args));
}

BENCHMARK(run_checks)
    ->ArgNames({"isolate", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The harness starts this program again for each isolated check; such a start runs the check.
    if (argc >= 2 && std::string_view(argv[1]) == "--unitcheck-isolated-child")
        return unitcheck::run(checks, argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
