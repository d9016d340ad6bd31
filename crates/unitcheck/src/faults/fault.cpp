#include "faults/fault.hpp"

#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "faults/altstack.hpp"
#include "faults/signal_text.hpp"
#include "faults/thread_end.hpp"
#include "running/sigpipe.hpp"
#include "running/unmet.hpp"

namespace unitcheck {
namespace {

constexpr int failure_status = 101;
constexpr std::size_t no_check = std::size_t(-1);

constexpr std::array<int, 5> fatal_signals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// A run interrupted by one of these ends with 128 + its number, as a shell reports the signal.
constexpr std::array<int, 4> interrupt_signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int interrupted_status = 128;

// All the handlers need, prepared before any check starts.
struct Scene {
    pid_t owner;  // the process that started the run: only it reports
    Ledger* ledger;
    ReportTarget target;
    std::array<Ending, fatal_signals.size()> signal_endings;
    Ending exit_ending, quick_exit_ending;
    std::array<struct sigaction, fatal_signals.size()> previous_actions;
    std::terminate_handler previous_terminate;
    // An interrupt wakes a thread of its own to end the run, never a thread that may be
    // writing the report; the handlers of those it was ignoring are not installed.
    std::array<Ending, interrupt_signals.size()> interrupt_endings;
    std::array<std::optional<struct sigaction>, interrupt_signals.size()> previous_interrupts;
    mutable sem_t wake;
};

// The process-wide state: the active run's scene, the thread writing the last report, and the
// check each thread runs. Handlers read them; FaultGuard and CheckThread set them.
std::atomic<const Scene*> active{nullptr};
std::atomic<pid_t> ending_thread{0};
std::atomic<int> interrupted_by{0};  // the first interrupt, 0 before
std::atomic<bool> hurry{false};      // a second one: the last report stops at a line's end
thread_local std::size_t this_check = no_check;
thread_local Ledger* this_ledger = nullptr;  // this_check's
std::unique_ptr<Scene> scene_storage;        // owned while its guard lives

// The active run's scene when this process started it; a process that a check forked ends
// quietly instead, as if the harness were not there.
const Scene* owned_scene() noexcept {
    const Scene* scene = active.load(std::memory_order_acquire);
    return scene != nullptr && scene->owner == getpid() ? scene : nullptr;
}

[[noreturn]] void finish(const Scene& scene, std::size_t culprit, const Ending& ending,
                         int status = failure_status) noexcept {
    const auto me = pid_t(syscall(SYS_gettid));
    pid_t first = 0;
    if (!ending_thread.compare_exchange_strong(first, me)) {
        if (first == me) _exit(failure_status);  // a fault while writing the last report
        for (;;) pause();
    }
    shield_for_good();  // this thread may be a check's, with SIGPIPE as the program has it
    scene.ledger->stop();
    const ReportTarget& target = scene.target;
    const int out = target.logfile != nullptr ? report_descriptor(*target.logfile) : target.fd;
    const int write_error =
        scene.ledger->write_ending(out, STDERR_FILENO, culprit, ending, monotonic_ns(), &hurry);
    if (target.logfile != nullptr && hurry.load()) {
        abandon(*target.logfile);  // a report cut short does not replace the last one
    } else if (target.logfile != nullptr &&
               !commit_report_file(*target.logfile, write_error, STDERR_FILENO)) {
        _exit(failure_status);
    }
    _exit(status);
}

void on_fatal_signal(int signal) {
    const Scene* scene = owned_scene();
    for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
        if (fatal_signals[i] != signal) continue;
        if (scene != nullptr) finish(*scene, this_check, scene->signal_endings[i]);
    }
    // No run to report: die of the signal as if no handler were there.
    ::signal(signal, SIG_DFL);
    raise(signal);
}

void on_interrupt(int signal) {
    const Scene* scene = owned_scene();
    if (scene == nullptr) {
        ::signal(signal, SIG_DFL);
        raise(signal);
        return;
    }
    int none = 0;
    if (interrupted_by.compare_exchange_strong(none, signal))
        sem_post(&scene->wake);
    else
        hurry.store(true);
}

// On the interrupter thread: waits for an interrupt, or for the guard to go (none then).
void await_interrupt(const Scene& scene) noexcept {
    while (sem_wait(&scene.wake) != 0) {
    }
    const int signal = interrupted_by.load();
    for (std::size_t i = 0; i < interrupt_signals.size(); ++i)
        if (interrupt_signals[i] == signal)
            finish(scene, no_check, scene.interrupt_endings[i], interrupted_status + signal);
}

// The thread that an interrupt wakes, none when it cannot start: an interrupt then ends the run
// as it would without the harness.
std::thread install_interrupt_handlers(Scene& scene) {
    interrupted_by.store(0);
    hurry.store(false);
    std::thread interrupter;
    if (sem_init(&scene.wake, 0, 0) != 0) return interrupter;
    try {
        interrupter = std::thread([&scene] { await_interrupt(scene); });
    } catch (const std::system_error&) {
        sem_destroy(&scene.wake);
        return interrupter;
    }
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < interrupt_signals.size(); ++i) {
        const std::string text = signal_text(interrupt_signals[i]);
        const std::string why = "the run was interrupted by " + text;
        scene.interrupt_endings[i] =
            scene.ledger->prepare("did not finish: " + why, "did not finish: " + why,
                                  why + " before the check started", why);
        struct sigaction previous {};
        if (sigaction(interrupt_signals[i], nullptr, &previous) != 0 ||
            previous.sa_handler == SIG_IGN)
            continue;
        if (sigaction(interrupt_signals[i], &action, &previous) == 0)
            scene.previous_interrupts[i] = previous;
    }
    return interrupter;
}

void remove_interrupt_handlers(Scene& scene, std::thread& interrupter) {
    for (std::size_t i = 0; i < interrupt_signals.size(); ++i)
        if (scene.previous_interrupts[i])
            sigaction(interrupt_signals[i], &*scene.previous_interrupts[i], nullptr);
    if (!interrupter.joinable()) return;
    sem_post(&scene.wake);  // an interrupt that came first ends the run there and then
    interrupter.join();
    sem_destroy(&scene.wake);
}

void on_exit() {
    if (const Scene* scene = owned_scene()) finish(*scene, this_check, scene->exit_ending);
}

void on_quick_exit() {
    if (const Scene* scene = owned_scene()) finish(*scene, this_check, scene->quick_exit_ending);
}

// Why std::terminate was called, from the exception in flight if any.
std::string terminate_reason() {
    try {
        if (const std::exception_ptr error = std::current_exception())
            std::rethrow_exception(error);
        return "std::terminate was called";
    } catch (const detail::Unmet& unmet) {
        return "an expectation failed outside a check's own thread: " + unmet.message;
    } catch (const std::exception& error) {
        return "an exception escaped: " + std::string(error.what());
    } catch (...) {
        return "an exception of a type not derived from std::exception escaped";
    }
}

void on_terminate() {
    const Scene* scene = owned_scene();
    if (scene == nullptr) std::abort();
    const std::string reason = terminate_reason();
    const std::string where = this_check == no_check ? " on a thread that a check started" : "";
    finish(*scene, this_check,
           scene->ledger->prepare("ended the run: " + reason,
                                  "did not finish: the run ended" + where + ": " + reason));
}

void register_exit_hooks() {
    static const bool registered = [] {
        return std::atexit(on_exit) == 0 && std::at_quick_exit(on_quick_exit) == 0;
    }();
    (void)registered;  // a hook that cannot be registered leaves only exits uncontained
}

// The check's time runs until its thread has ended, thread_local objects and all.
void end_check_thread(void*) noexcept {
    this_ledger->ended(this_check);
    this_check = no_check;
}

}  // namespace

FaultGuard::FaultGuard(Ledger& ledger, ReportTarget target) {
    auto scene = std::make_unique<Scene>();
    scene->owner = getpid();
    scene->ledger = &ledger;
    scene->target = target;
    for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
        const std::string text = signal_text(fatal_signals[i]);
        scene->signal_endings[i] =
            ledger.prepare("crashed: " + text, "did not finish: the process got " + text);
    }
    scene->exit_ending = ledger.prepare("called exit", "did not finish: exit was called");
    scene->quick_exit_ending =
        ledger.prepare("called quick_exit", "did not finish: quick_exit was called");
    register_exit_hooks();
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < fatal_signals.size(); ++i)
        sigaction(fatal_signals[i], &action, &scene->previous_actions[i]);
    scene->previous_terminate = std::set_terminate(on_terminate);
    interrupter_ = install_interrupt_handlers(*scene);
    scene_storage = std::move(scene);
    active.store(scene_storage.get(), std::memory_order_release);
}

FaultGuard::~FaultGuard() {
    remove_interrupt_handlers(*scene_storage, interrupter_);
    active.store(nullptr, std::memory_order_release);
    for (std::size_t i = 0; i < fatal_signals.size(); ++i)
        sigaction(fatal_signals[i], &scene_storage->previous_actions[i], nullptr);
    std::set_terminate(scene_storage->previous_terminate);
    scene_storage.reset();
}

CheckThread::CheckThread(Ledger& ledger, std::size_t index) noexcept
    : at_thread_end_(at_thread_end(&end_check_thread, nullptr)) {
    this_check = index;
    this_ledger = &ledger;
    (void)ensure_alternate_stack();  // had from pthread_create, unless that was not ours
    ledger.starting(index, monotonic_ns());
}

CheckThread::~CheckThread() {
    if (!at_thread_end_) end_check_thread(nullptr);
}

void end_run(std::size_t culprit, const Ending& ending) noexcept {
    const Scene* scene = owned_scene();
    if (scene == nullptr) _exit(failure_status);
    finish(*scene, culprit, ending);
}

}  // namespace unitcheck
