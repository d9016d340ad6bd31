// unitcheck-fixture: checks that pass and fail in every way the harness must handle, run as a
// subprocess by the end-to-end tests. The overlap checks share two flags on purpose: they
// find out whether the harness ran them at the same time.

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <unitcheck/unitcheck.hpp>

namespace {

// An error type like the ones checked programs use; the harness only needs its operator<<.
struct LocalError {
    std::string message;
};
std::ostream& operator<<(std::ostream& out, const LocalError& error) {
    return out << "Local(\"" << error.message << "\")";
}

void returns() {}

void writes_a_lot() {
    const std::string line(1023, 'x');
    for (int i = 0; i < 1024; ++i) std::cout << line << '\n';
}

void prints() {
    std::cout << "printed by a passing check\n";
}

void sleeps() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void expectation_after_output() {
    std::cout << "to cout\n";
    std::cerr << "to cerr\n";
    std::clog << "to clog\n";
    unitcheck::expect_eq(2 + 2, 5);
    std::cout << "not reached\n";
}

void error_value() {
    const std::expected<int, LocalError> result = std::unexpected(LocalError{"broken thing"});
    unitcheck::expect_ok(result);
    std::cout << "not reached\n";
}

void byte_values() {
    unitcheck::expect_eq(std::uint8_t{7}, std::uint8_t{9});
}

void std_exception() {
    throw std::runtime_error("runtime trouble");
}

void non_std_exception() {
    throw 42;
}

void swallow_attempt() {
    try {
        unitcheck::expect_eq(1, 2);
    } catch (const std::exception&) {
        std::cout << "swallowed\n";
    }
}

void awkward_text() {
    std::cout << "control \x01 bytes \xff\xfe and <&>\"' \xc3\xa4\n";
    throw std::runtime_error("what with \"quotes\" and <markup> & \x02");
}

// Names the thread check below; 8 + 4 * 2 bytes, so the OS's 15 bytes end inside the last 'ä'.
constexpr std::string_view named_check = "naming::\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4";

void thread_is_named() {
    std::array<char, 64> name{};
    unitcheck::expect_eq(pthread_getname_np(pthread_self(), name.data(), name.size()), 0);
    unitcheck::expect_eq(std::string_view(name.data()), named_check.substr(0, 14));
}

// The overlap checks: `first` waits (UNITCHECK_FIXTURE_WAIT_MS, 100 by default) for `second`
// to start; `second` tells whether `first` had finished when it started.
std::atomic<bool> second_started{false};
std::atomic<bool> first_finished{false};

void overlap_first() {
    const char* wait = std::getenv("UNITCHECK_FIXTURE_WAIT_MS");
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(wait != nullptr ? std::atoi(wait) : 100);
    while (!second_started && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::cout << (second_started ? "first: saw second running\n" : "first: ran alone\n");
    first_finished = true;
}

void overlap_second() {
    const bool after = first_finished;
    second_started = true;
    std::cout << (after ? "second: started after first finished\n"
                        : "second: started while first ran\n");
}

constexpr std::array checks{
    unitcheck::check("pass::returns", &returns),
    unitcheck::check("pass::writes_a_lot", &writes_a_lot),
    unitcheck::check("pass::sleeps", &sleeps),
    unitcheck::check("pass::prints", &prints),
    unitcheck::check("fail::expectation_after_output", &expectation_after_output),
    unitcheck::check("fail::error_value", &error_value),
    unitcheck::check("fail::byte_values", &byte_values),
    unitcheck::check("fail::std_exception", &std_exception),
    unitcheck::check("fail::non_std_exception", &non_std_exception),
    unitcheck::check("fail::swallow_attempt", &swallow_attempt),
    unitcheck::check("fail::awkward <&>\"' text\t\xff", &awkward_text),
    unitcheck::check(named_check, &thread_is_named),
    unitcheck::check("overlap::first", &overlap_first),
    unitcheck::check("overlap::second", &overlap_second),
    unitcheck::ignored("ignored::passes", &returns),
    unitcheck::ignored("ignored::fails", &byte_values),
};

}  // namespace

int main(int argc, char** argv) {
    return unitcheck::run(checks, argc, argv);
}
