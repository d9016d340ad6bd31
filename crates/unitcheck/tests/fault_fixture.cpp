// unitcheck-fault-fixture: checks that end in every way a check can end its run (fatal
// signals, exits, hangs, faults on threads of their own, nested runs), and many small checks
// that print with C stdio meanwhile. The end-to-end fault tests run it as a subprocess.

#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unitcheck/unitcheck.hpp>

namespace {

void passes() {}

void throws() {
    throw std::runtime_error("thrown by the check");
}

void fails_after_output() {
    std::cout << "held back before the end\n";
    unitcheck::expect_eq(1, 2);
}

// A store to a page that may not be written: a real fault, not a null pointer a sanitizer
// would report first.
void segv() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::runtime_error("mmap failed");
    *static_cast<volatile int*>(page) = 1;
}

void bus() {
    std::raise(SIGBUS);
}

void fpe() {
    std::raise(SIGFPE);
}

void ill() {
    std::raise(SIGILL);
}

void aborts() {
    std::abort();
}

// Deep enough to pass any stack: each frame keeps a volatile array and adds after the call.
int recurse(int depth) {
    volatile char frame[512];
    frame[0] = char(depth);
    if (depth < 0) return 0;
    return recurse(depth + 1) + frame[0];
}

void overflows_stack() {
    std::cout << recurse(0);
}

void thread_overflows_stack() {
    std::thread(overflows_stack).join();
}

void exits() {
    std::exit(0);
}

void quick_exits() {
    std::quick_exit(0);
}

void thread_exits() {
    pthread_exit(nullptr);
}

void thread_throws() {
    std::thread([] { throw std::runtime_error("thrown on a thread of the check's own"); }).join();
}

void thread_expects() {
    std::thread([] { unitcheck::expect_eq(3, 4); }).join();
}

std::atomic<bool> hanging{false};

void hangs() {
    hanging = true;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Says on standard error that it runs, so that a test can interrupt the run then, and hangs.
void hangs_announced() {
    constexpr std::string_view line = "hanging\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) std::abort();
    hangs();
}

// A thread_local whose destructor joins a worker that never ends: the check's thread hangs
// after the check has returned.
struct JoinsAtThreadExit {
    std::thread worker;
    ~JoinsAtThreadExit() { worker.join(); }
};

void hangs_at_thread_exit() {
    thread_local const JoinsAtThreadExit joins{std::thread([] {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    })};
}

// The thread of a check whose thread has ended and is gone from the process; 0 until it runs.
std::atomic<pid_t> passed_thread{0};

void passes_and_ends() {
    passed_thread = gettid();
}

bool thread_gone(pid_t thread) {
    return thread != 0 && access(("/proc/self/task/" + std::to_string(thread)).c_str(), F_OK) != 0;
}

// Waits until `thread` has run and is gone from the process, or 10 s have passed.
void wait_until_gone(const std::atomic<pid_t>& thread) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!thread_gone(thread) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Crashes once hang::forever runs and the thread of late::passes has ended (or after 10 s), so
// that one check is running and another has finished.
void segv_while_hanging() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!hanging && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    wait_until_gone(passed_thread);
    segv();
}

// The blocked:: checks, for a report whose reader starts late: one fails with a megabyte of
// held-back output, whose event fills the pipe; once its thread has ended (and its event is
// being written), one fails; once that one's thread has ended, one crashes.
std::atomic<pid_t> megabyte_thread{0};
std::atomic<pid_t> failed_thread{0};

void fails_with_a_megabyte() {
    megabyte_thread = gettid();
    std::cout << std::string(1 << 20, 'm') << '\n';
    unitcheck::expect_eq(1, 2);
}

void fails_once_blocked() {
    wait_until_gone(megabyte_thread);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    failed_thread = gettid();
    unitcheck::expect_eq(5, 6);
}

void segv_while_blocked() {
    wait_until_gone(failed_thread);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    segv();
}

// Crashes once blocked::megabyte's event is being written, and 200 ms later, while its crash is
// being reported, is sent SIGBUS as well.
void crashes_again_in_its_report() {
    wait_until_gone(megabyte_thread);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const pthread_t self = pthread_self();
    std::thread([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pthread_kill(self, SIGBUS);
    }).detach();
    segv();
}

// The soon:: checks: a fault 100 ms in, while the many:: checks run and are reported.
void segv_soon() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    segv();
}

void overflows_stack_soon() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    overflows_stack();
}

// Each runs a whole harness of its own while the outer run goes on.
void inner_prints() {
    std::cout << "inner check\n";
}
const unitcheck::Check inner_checks[] = {unitcheck::check("inner::prints", &inner_prints)};

void nested_run() {
    std::string program = "inner";
    char* argv[] = {program.data(), nullptr};
    const int status = unitcheck::run(inner_checks, 1, argv);
    std::cout << "inner run ended with " << status << '\n';
    unitcheck::expect_eq(status, 0);
}

void prints_many_lines() {
    for (int i = 0; i < 1000; ++i) std::cout << "line " << i << '\n';
    unitcheck::expect_eq(0, 1);
}

// The many::NNNN checks: a line with C stdio (not held back) unless UNITCHECK_FIXTURE_MANY_QUIET
// is set, then an optional wait (UNITCHECK_FIXTURE_MANY_MS) so that many run at once.
void prints_with_stdio() {
    static const bool quiet = std::getenv("UNITCHECK_FIXTURE_MANY_QUIET") != nullptr;
    if (!quiet) std::printf("uncaptured C stdio output of a check, written at any moment\n");
    static const int wait = [] {
        const char* text = std::getenv("UNITCHECK_FIXTURE_MANY_MS");
        return text != nullptr ? std::atoi(text) : 0;
    }();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

// The fork checks: the child leaves the check in some way while the parent waits for it and
// expects the status it ended with. Returning from the check (a bug in a check, but a common
// one) must end the child quietly, its verdict in its status.
void fork_then(void (*child)(), int expected) {
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) return child();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    unitcheck::expect_eq(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                         expected);
}

void fails() {
    unitcheck::expect_eq(1, 2);
}

void exits_three() {
    std::exit(3);
}

void fork_child_returns() {
    fork_then(&passes, 0);
}

void fork_child_fails() {
    fork_then(&fails, 101);
}

void fork_child_exits() {
    fork_then(&exits_three, 3);
}

void fork_child_crashes() {
    fork_then(&segv, 128 + SIGSEGV);
}

void fork_child_ends_its_thread() {
    fork_then(&thread_exits, 101);
}

// The signal mask and the ignored signals: SigBlk and SigIgn of a /proc status file, in hex.
struct SignalState {
    std::string blocked;
    std::string ignored;
};

SignalState signal_state(std::istream& status) {
    SignalState state;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:\t")) state.blocked = line.substr(8);
        if (line.starts_with("SigIgn:\t")) state.ignored = line.substr(8);
    }
    return state;
}

// Whether SIGPIPE's bit is set in a mask as /proc shows it.
bool holds_sigpipe(const std::string& mask) {
    return (std::stoull(mask, nullptr, 16) >> (SIGPIPE - 1) & 1) != 0;
}

// The check, and a program it starts, see SIGPIPE and the mask as a program starts with them:
// the runner's protection of its own writes must not reach them.
void sees_signals_as_a_program_starts() {
    std::ifstream own("/proc/thread-self/status");
    std::string text;
    if (FILE* started = popen("cat /proc/self/status", "r")) {
        std::array<char, 4096> buffer{};
        for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), started)) > 0;)
            text.append(buffer.data(), got);
        unitcheck::expect_eq(pclose(started), 0);
    }
    std::istringstream of_started(text);
    for (const SignalState& state : {signal_state(own), signal_state(of_started)}) {
        unitcheck::expect_eq(state.blocked, "0000000000000000");
        unitcheck::expect_eq(holds_sigpipe(state.ignored), false);
    }
}

// How many many:: checks there are: UNITCHECK_FIXTURE_MANY, else 2000.
std::size_t many() {
    const char* text = std::getenv("UNITCHECK_FIXTURE_MANY");
    return text != nullptr ? std::size_t(std::atol(text)) : 2000;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<unitcheck::Check> checks = {
        unitcheck::check("print::fails_after_output", &fails_after_output),
        unitcheck::check("pass::returns", &passes),
        unitcheck::check("throw::std_exception", &throws),
        unitcheck::ignored("ignored::returns", &passes),
        unitcheck::check("crash::segv", &segv),
        unitcheck::check("crash::bus", &bus),
        unitcheck::check("crash::fpe", &fpe),
        unitcheck::check("crash::ill", &ill),
        unitcheck::check("crash::abort", &aborts),
        unitcheck::check("crash::stack_overflow", &overflows_stack),
        unitcheck::check("exit::exit", &exits),
        unitcheck::check("exit::quick_exit", &quick_exits),
        unitcheck::check("exit::pthread_exit", &thread_exits),
        unitcheck::check("thread::throws", &thread_throws),
        unitcheck::check("thread::expects", &thread_expects),
        unitcheck::check("thread::stack_overflow", &thread_overflows_stack),
        unitcheck::check("hang::forever", &hangs),
        unitcheck::check("hang::at_thread_exit", &hangs_at_thread_exit),
        unitcheck::check("interrupt::hangs", &hangs_announced),
        unitcheck::check("late::passes", &passes_and_ends),
        unitcheck::check("late::segv", &segv_while_hanging),
        unitcheck::check("blocked::megabyte", &fails_with_a_megabyte),
        unitcheck::check("blocked::fails", &fails_once_blocked),
        unitcheck::check("blocked::segv", &segv_while_blocked),
        unitcheck::check("report::crash_again", &crashes_again_in_its_report),
        unitcheck::check("soon::segv", &segv_soon),
        unitcheck::check("soon::stack_overflow", &overflows_stack_soon),
        unitcheck::check("nested::first", &nested_run),
        unitcheck::check("nested::second", &nested_run),
        unitcheck::check("nested::later", &prints_many_lines),
        // Names that are not UTF-8 (a lone byte, a cut sequence) and one that is: all fail, so
        // that a test that selects none of them cannot pass.
        unitcheck::check("names::\xff", &fails),
        unitcheck::check("names::caf\xc3", &fails),
        unitcheck::check("names::caf\xc3\xa9", &fails),
        unitcheck::check("fork::child_returns", &fork_child_returns),
        unitcheck::check("fork::child_fails", &fork_child_fails),
        unitcheck::check("fork::child_exits", &fork_child_exits),
        unitcheck::check("fork::child_crashes", &fork_child_crashes),
        unitcheck::check("fork::child_ends_its_thread", &fork_child_ends_its_thread),
        unitcheck::check("signals::as_a_program_starts", &sees_signals_as_a_program_starts),
    };
    std::vector<std::string> names;
    const std::size_t count = many();
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string digits = std::to_string(i);
        names.push_back("many::" + std::string(4 - std::min<std::size_t>(digits.size(), 4), '0') +
                        digits);
    }
    for (const std::string& name : names)
        checks.push_back(unitcheck::check(name, &prints_with_stdio));
    return unitcheck::run(checks, argc, argv);
}
