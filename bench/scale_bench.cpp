// How the harness's cost grows with the list: whole unitcheck::run calls over 1k to 1M trivial
// checks on threads and 1k to 100k in processes of their own (--isolate), and selection alone
// (--list) with 10k filters over 100k checks. Wall-clock time; `per_check` is the whole run over
// the checks, `to_first` the time from the call to the first check's start (the set-up), which
// must stay flat per check for every stage to be linear. The report goes to /dev/null.
//
// An isolated check's process builds the list again, as any check program's does, so its start
// grows with the list by that much; the harness's part shows in `to_first`.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <unitcheck/unitcheck.hpp>

#include "silenced.hpp"

namespace {

// Where the first check leaves the time it started (CLOCK_MONOTONIC, which every process
// shares), and the list's length, for the isolated checks' processes.
constexpr const char* stamp_variable = "UNITCHECK_SCALE_STAMP";
constexpr const char* count_variable = "UNITCHECK_SCALE_CHECKS";

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void trivial() {
    unitcheck::expect_eq(1 + 1, 2);
}

void first() {
    const char* path = std::getenv(stamp_variable);
    if (path == nullptr) return;
    const std::string text = std::to_string(monotonic_ns());
    const int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    unitcheck::expect_eq(fd >= 0, true);
    unitcheck::expect_eq(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
}

// `count` checks named c0000000, c0000001, ...: the names in one buffer, built in a pass.
struct List {
    std::string names;
    std::vector<unitcheck::Check> checks;

    static constexpr std::size_t width = 8;

    explicit List(std::size_t count) : names(count * width, '0') {
        checks.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            char* const name = names.data() + i * width;
            name[0] = 'c';
            for (std::size_t at = width - 1, n = i; n != 0 && at > 0; --at, n /= 10)
                name[at] = char('0' + n % 10);
            checks.push_back(
                unitcheck::check(std::string_view(name, width), i == 0 ? &first : &trivial));
        }
    }
    std::string_view name(std::size_t i) const { return checks[i].name; }
};

using unitcheck::bench::Silenced;

// A file for the first check's stamp, removed with it.
class Stamp {
  public:
    Stamp() {
        std::string pattern = "/tmp/unitcheck-scale-XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd >= 0) close(fd);
        path_ = pattern;
        setenv(stamp_variable, path_.c_str(), 1);
    }
    ~Stamp() {
        unsetenv(stamp_variable);
        unlink(path_.c_str());
    }
    Stamp(const Stamp&) = delete;
    Stamp& operator=(const Stamp&) = delete;

    std::int64_t read() const {
        char text[32] = {};
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t got = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
        if (fd >= 0) close(fd);
        std::int64_t value = 0;
        if (got > 0) std::from_chars(text, text + got, value);
        return value;
    }

  private:
    std::string path_;
};

int run(const List& list, std::vector<std::string> text) {
    std::vector<char*> argv;
    for (std::string& arg : text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return unitcheck::run(list.checks, int(text.size()), argv.data());
}

// Arguments: checks, isolate (0 or 1). Four at a time, whatever the machine has.
void run_checks(benchmark::State& state) {
    const auto count = std::size_t(state.range(0));
    const List list(count);
    setenv(count_variable, std::to_string(count).c_str(), 1);
    std::vector<std::string> args = {"scale-bench", "-q", "--test-threads", "4"};
    if (state.range(1) != 0) args.emplace_back("--isolate");
    const Stamp stamp;
    int status = 0;
    double to_first = 0;
    {
        const Silenced quiet;
        for (auto _ : state) {
            const std::int64_t start = monotonic_ns();
            status |= run(list, args);
            to_first += double(stamp.read() - start) / 1e9;
        }
    }
    if (status != 0) state.SkipWithError("a check failed");
    const auto runs = double(state.iterations());
    state.counters["per_check"] = benchmark::Counter(
        runs * double(count), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["to_first"] = to_first / runs;
}

// Arguments: checks, filters, exact (0 or 1). Every count/filters-th check is named by a filter,
// in reverse order; --list does the selection and writes the few it selects.
void select_checks(benchmark::State& state) {
    const auto count = std::size_t(state.range(0));
    const auto filters = std::size_t(state.range(1));
    const List list(count);
    std::vector<std::string> args = {"scale-bench", "--list"};
    if (state.range(2) != 0) args.emplace_back("--exact");
    args.emplace_back("--");
    for (std::size_t i = filters; i-- > 0;) args.emplace_back(list.name(i * (count / filters)));
    int status = 0;
    {
        const Silenced quiet;
        for (auto _ : state) status |= run(list, args);
    }
    if (status != 0) state.SkipWithError("the listing failed");
}

// Argument: checks. The listing that CTest discovery reads.
void list_json(benchmark::State& state) {
    const List list(std::size_t(state.range(0)));
    int status = 0;
    {
        const Silenced quiet;
        for (auto _ : state) status |= run(list, {"scale-bench", "--list", "--format", "json"});
    }
    if (status != 0) state.SkipWithError("the listing failed");
    state.counters["per_check"] =
        benchmark::Counter(double(state.iterations() * state.range(0)),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(run_checks)
    ->ArgNames({"checks", "isolate"})
    ->Args({1'000, 0})
    ->Args({10'000, 0})
    ->Args({100'000, 0})
    ->Args({1'000'000, 0})
    ->Args({1'000, 1})
    ->Args({10'000, 1})
    ->Args({100'000, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(select_checks)
    ->ArgNames({"checks", "filters", "exact"})
    ->ArgsProduct({{100'000}, {1'000, 10'000}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(list_json)->ArgName("checks")->Arg(100'000)->Arg(1'000'000)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The harness starts this program again for each isolated check, with the list's length in
    // the environment; such a start runs the check.
    if (argc >= 2 && std::string_view(argv[1]) == "--unitcheck-isolated-child") {
        const char* count = std::getenv(count_variable);
        const List list(count != nullptr ? std::strtoull(count, nullptr, 10) : 0);
        return unitcheck::run(list.checks, argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
