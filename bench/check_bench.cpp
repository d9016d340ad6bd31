// What a check costs in thread mode against the thread it runs on: whole unitcheck::run calls
// over 1000 trivial checks, one at a time (--test-threads 1) and on every processor, per check;
// beside them a thread started and joined per call, through the C library's pthread_create
// alone and through std::thread, which in a program linked with the harness passes its
// pthread_create wrapper (an alternate signal stack set up and given back per thread). Wall-clock
// time (the checks run on other threads); the report goes to /dev/null.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include <unitcheck/unitcheck.hpp>

#include "harness_runs.hpp"

namespace {

void adds_up() {
    unitcheck::expect_eq(1 + 1, 2);
}

constexpr std::size_t check_count = 1000;

const std::vector<unitcheck::Check> checks(check_count, unitcheck::check("trivial", &adds_up));

// Argument: threads (0: the processors available, the harness's default).
void run_checks(benchmark::State& state) {
    std::vector<std::string> args = {"check-bench", "-q"};
    if (state.range(0) != 0)
        args.insert(args.end(), {"--test-threads", std::to_string(state.range(0))});
    bench::time_runs(state, checks, std::move(args));
}
BENCHMARK(run_checks)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The time per call, under the name the harness's runs give the time per check.
void per_call(benchmark::State& state) {
    state.counters["per_check"] = benchmark::Counter(
        double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void* nothing(void*) {
    return nullptr;
}

// The C library's own pthread_create, found past the harness's wrapper.
void bare_thread(benchmark::State& state) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (create == nullptr) {
        state.SkipWithError("no pthread_create past the wrapper");
        return;
    }
    for (auto _ : state) {
        pthread_t thread{};
        if (create(&thread, nullptr, &nothing, nullptr) != 0 ||
            pthread_join(thread, nullptr) != 0) {
            state.SkipWithError("a thread could not be started");
            return;
        }
    }
    per_call(state);
}
BENCHMARK(bare_thread)->UseRealTime()->Unit(benchmark::kMicrosecond);

void std_thread(benchmark::State& state) {
    for (auto _ : state) std::thread([] {}).join();
    per_call(state);
}
BENCHMARK(std_thread)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
