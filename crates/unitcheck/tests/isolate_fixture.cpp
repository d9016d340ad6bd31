// unitcheck-isolate-fixture: checks that end their own process in every way (crash, exit, hang)
// and write through every channel (iostreams, C stdio, raw descriptors), run as a subprocess by
// the isolation tests. Most of them take down a thread-mode run; they are meant for --isolate.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <unitcheck/unitcheck.hpp>

#include "running/watchdog.hpp"

namespace {

void write_fd(int fd, std::string_view text) {
    if (write(fd, text.data(), text.size()) != ssize_t(text.size())) std::abort();
}

void returns() {}

void write_every_way() {
    std::cout << "cout 1\n";
    std::printf("printf 2\n");
    write_fd(STDOUT_FILENO, "fd1 3\n");
    write_fd(STDERR_FILENO, "fd2 4\n");
    std::cerr << "cerr 5\n";
    std::fputs("stderr 6\n", stderr);
}

void writes_every_way() {
    write_every_way();
}

void writes_every_way_then_fails() {
    write_every_way();
    unitcheck::expect_eq(1, 2);
}

void segfault() {
    std::printf("before the crash\n");
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

void aborts() {
    std::abort();
}

void exits_zero() {
    std::exit(0);
}

void exits_three() {
    std::exit(3);
}

// Prints what a passing check's process might send, then leaves without a verdict.
void forges_a_pass() {
    std::printf("p");
    std::cout << "exit::forges_a_pass ... ok\n" << std::flush;
    write_fd(STDERR_FILENO, "p");
    std::exit(0);
}

void hangs() {
    for (;;) pause();
}

// The state checks: `reads` passes only when `sets` did not run in the same process before it.
bool state_set = false;

void sets_state() {
    state_set = true;
}

void reads_state() {
    unitcheck::expect_eq(state_set, false);
}

// The overlap checks meet through files in UNITCHECK_FIXTURE_DIR: `first` waits
// (UNITCHECK_FIXTURE_WAIT_MS) for `second` to start; `second` tells whether `first` had finished.
std::filesystem::path meeting_file(std::string_view name) {
    const char* dir = std::getenv("UNITCHECK_FIXTURE_DIR");
    return std::filesystem::path(dir != nullptr ? dir : ".") / name;
}

void overlap_first() {
    std::ofstream(meeting_file("first-started")).put('1');
    const char* wait = std::getenv("UNITCHECK_FIXTURE_WAIT_MS");
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(wait != nullptr ? std::atoi(wait) : 100);
    bool saw = false;
    while (!(saw = std::filesystem::exists(meeting_file("second-started"))) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::ofstream(meeting_file("first-finished")).put('1');
    std::printf(saw ? "first: saw second running\n" : "first: ran alone\n");
}

void overlap_second() {
    const bool after = std::filesystem::exists(meeting_file("first-finished"));
    std::ofstream(meeting_file("second-started")).put('1');
    std::printf(after ? "second: started after first finished\n"
                      : "second: started while first ran\n");
}

// The data checks, one for each file of UNITCHECK_FIXTURE_DATA_DIR (data::FILE, in name order):
// each passes when its file holds "pass". `data::remove_first` removes the first of the files,
// so that the isolated checks after it find another list than the run read.
std::vector<std::filesystem::path> data_files;

template <std::size_t I>
void data_check() {
    std::ifstream file(data_files.at(I));
    std::string text;
    std::getline(file, text);
    unitcheck::expect_eq(text, "pass");
}

template <std::size_t... I>
constexpr std::array<void (*)(), sizeof...(I)> data_bodies(std::index_sequence<I...>) {
    return {&data_check<I>...};
}
constexpr auto data_checks = data_bodies(std::make_index_sequence<8>());

void remove_first_data_file() {
    unitcheck::expect_eq(data_files.empty(), false);
    unitcheck::expect_eq(std::filesystem::remove(data_files.front()), true);
}

// Leaves a file named after its process in UNITCHECK_FIXTURE_DIR: the check ran.
void marks_its_run() {
    std::ofstream(meeting_file("ran-" + std::to_string(getpid()))).put('1');
}

constexpr std::array checks{
    unitcheck::check("pass::returns", &returns),
    unitcheck::check("pass::writes_every_way", &writes_every_way),
    unitcheck::check("fail::writes_every_way", &writes_every_way_then_fails),
    unitcheck::check("crash::segfault", &segfault),
    unitcheck::check("crash::abort", &aborts),
    unitcheck::check("exit::zero", &exits_zero),
    unitcheck::check("exit::three", &exits_three),
    unitcheck::check("exit::forges_a_pass", &forges_a_pass),
    unitcheck::check("state::sets", &sets_state),
    unitcheck::check("state::reads", &reads_state),
    unitcheck::check("overlap::first", &overlap_first),
    unitcheck::check("overlap::second", &overlap_second),
    unitcheck::check("hang::forever", &hangs),
    unitcheck::check("data::remove_first", &remove_first_data_file),
    unitcheck::check("mark::ran", &marks_its_run),
};

}  // namespace

int main(int argc, char** argv) {
    // UNITCHECK_FIXTURE_WARN_SOONER_MS: the 60-second warning comes that much sooner.
    if (const char* sooner = std::getenv("UNITCHECK_FIXTURE_WARN_SOONER_MS"))
        unitcheck::warn_sooner_for_tests(std::atoll(sooner) * 1'000'000);
    // UNITCHECK_FIXTURE_CHILD_DELAY_MS: a check's process leaves pid-PID in UNITCHECK_FIXTURE_DIR,
    // then works that long before it calls run, as a program that sets up its checks does.
    const char* delay = std::getenv("UNITCHECK_FIXTURE_CHILD_DELAY_MS");
    if (delay != nullptr && argc > 1 && std::string_view(argv[1]) == "--unitcheck-isolated-child") {
        std::ofstream(meeting_file("pid-" + std::to_string(getpid()))).put('1');
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
    }
    std::vector<unitcheck::Check> list(checks.begin(), checks.end());
    std::vector<std::string> data_names;
    if (const char* dir = std::getenv("UNITCHECK_FIXTURE_DATA_DIR")) {
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            data_files.push_back(entry.path());
        std::ranges::sort(data_files);
        data_files.resize(std::min(data_files.size(), data_checks.size()));
        for (const auto& path : data_files)
            data_names.push_back("data::" + path.filename().string());
        for (std::size_t i = 0; i < data_files.size(); ++i)
            list.push_back(unitcheck::check(data_names[i], data_checks[i]));
    }
    return unitcheck::run(list, argc, argv);
}
