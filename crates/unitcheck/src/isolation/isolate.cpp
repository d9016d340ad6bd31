#include "isolation/isolate.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "command_line/options.hpp"
#include "faults/signal_text.hpp"
#include "reports/escape.hpp"

namespace unitcheck {
namespace {

constexpr std::string_view child_option = "--unitcheck-isolated-child";
constexpr int failure_status = 101;

// The channel message starts with its verdict's letter: one table serves both directions.
struct VerdictLetter {
    Verdict verdict;
    char letter;
};
constexpr std::array<VerdictLetter, 4> verdict_letters{{
    {Verdict::Passed, 'p'},
    {Verdict::Unmet, 'u'},
    {Verdict::Threw, 't'},
    {Verdict::Ignored, 'i'},
}};

std::optional<std::size_t> number(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<Outcome> decode(const std::string& message) {
    if (message.empty()) return std::nullopt;
    const auto known = std::ranges::find(verdict_letters, message[0], &VerdictLetter::letter);
    if (known == verdict_letters.end()) return std::nullopt;
    Outcome outcome;
    outcome.verdict = known->verdict;
    outcome.message = message.substr(1);
    return outcome;
}

// How a child that sent no outcome (or ended badly after it) ended, in a line.
[[gnu::cold]] std::string ending_text(const Ended& ended,
                                      std::optional<std::chrono::seconds> timeout) {
    switch (ended.how) {
        case Ended::How::Exited:
            return "exited with status " + std::to_string(ended.code);
        case Ended::How::Signalled:
            return "killed by " + signal_text(ended.code);
        case Ended::How::TimedOut:
            return "timed out after " + std::to_string(timeout ? timeout->count() : 0) + " s";
        case Ended::How::NotStarted:
            return "could not be started: " + std::generic_category().message(ended.code);
    }
    return "ended in an unknown way";
}

// Writes all of `message` to `fd`; false when the runner cannot be reached.
bool send(int fd, std::string_view message) {
    while (!message.empty()) {
        const ssize_t wrote = write(fd, message.data(), message.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        message.remove_prefix(std::size_t(wrote));
    }
    return true;
}

// The child's command line: [child_option, FD, RUNNER, INDEX, NAME].
constexpr std::size_t child_form_size = 5;

// Ends this process at once should the runner (process `runner`, this one's parent) end, or
// should it have ended already: then this process was handed to another parent before the
// death signal was set, and must not run a check no one will read.
void die_with(pid_t runner) {
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != runner) _exit(failure_status);
}

// As soon as the program starts, before its main and the static objects of its own files: a
// program that works a while before it calls run must not do that work as an orphan. glibc
// hands constructors the command line; run_child sets the signal again where none came.
[[gnu::constructor(101)]] void die_with_the_runner(int argc, char** argv, char**) {
    if (argc < int(child_form_size) + 1 || argv == nullptr || argv[1] == nullptr ||
        argv[1] != child_option)
        return;
    if (const std::optional<std::size_t> runner = number(argv[3]); runner && *runner <= INT_MAX)
        die_with(pid_t(*runner));
}

// Why a child does not run the check it was asked for.
[[gnu::cold]] std::string not_in_list(std::span<const Check> checks, std::size_t index,
                                      std::string_view name) {
    const auto same = std::size_t(std::ranges::count(checks, name, &Check::name));
    const std::string where = same == 0 ? "holds no check of this name"
                                        : "holds " + std::to_string(same) +
                                              " checks of this name, none at position " +
                                              std::to_string(index);
    return "the check's process did not run it: the list there (" + std::to_string(checks.size()) +
           " checks) " + where + "; the list changed after the run read it";
}

}  // namespace

const Check* find_check(std::span<const Check> checks, std::size_t index, std::string_view name) {
    if (index < checks.size() && checks[index].name == name) return &checks[index];
    const auto first = std::ranges::find(checks, name, &Check::name);
    if (first == checks.end()) return nullptr;
    const auto again = std::ranges::find(std::next(first), checks.end(), name, &Check::name);
    return again == checks.end() ? &*first : nullptr;
}

std::string encode_outcome(const Outcome& outcome) {
    const char letter =
        std::ranges::find(verdict_letters, outcome.verdict, &VerdictLetter::verdict)->letter;
    return letter + outcome.message;
}

Outcome outcome_of(Ended&& ended, std::optional<std::chrono::seconds> timeout) {
    std::optional<Outcome> sent = decode(ended.channel);
    const bool clean = ended.how == Ended::How::Exited && ended.code == 0;
    Outcome outcome = clean && sent ? std::move(*sent) : Outcome{};
    if (!clean || !sent) {
        outcome.verdict = Verdict::Threw;
        outcome.message = ending_text(ended, timeout);
    }
    outcome.output = std::move(ended.output);
    outcome.seconds = ended.seconds;
    return outcome;
}

void run_isolated(std::span<const Check> selected, std::span<const std::size_t> positions,
                  std::size_t limit, const Isolation& isolation, std::span<Outcome> outcomes,
                  const std::function<void(std::size_t)>& started,
                  const std::function<void(std::size_t)>& finished) {
    const std::string runner = std::to_string(getpid());
    const Spawn spawn{
        // The running executable itself, even when its file was replaced since it started.
        .program = "/proc/self/exe",
        .arguments =
            [&](std::size_t job, int channel) {
                return std::vector<std::string>{
                    isolation.argv0, std::string(child_option),      std::to_string(channel),
                    runner,          std::to_string(positions[job]), hex_bytes(selected[job].name)};
            },
        .capture = isolation.capture,
        .timeout = isolation.timeout,
    };
    run_processes(
        selected.size(), limit, spawn,
        [&](std::size_t job, Ended&& ended) {
            outcomes[job] = outcome_of(std::move(ended), isolation.timeout);
            finished(job);
        },
        started);
}

std::optional<int> run_child(std::span<const Check> checks, std::span<const std::string_view> args,
                             const std::function<Outcome(const Check&)>& run_check) {
    if (args.size() < 1 || args[0] != child_option) return std::nullopt;
    const bool whole = args.size() == child_form_size;
    const std::optional<std::size_t> fd = whole ? number(args[1]) : std::nullopt;
    const std::optional<std::size_t> runner = whole ? number(args[2]) : std::nullopt;
    const std::optional<std::size_t> index = whole ? number(args[3]) : std::nullopt;
    const std::optional<std::string> name = whole ? from_hex(args[4]) : std::nullopt;
    struct stat channel_info {};
    if (!fd || *fd > INT_MAX || !runner || *runner > INT_MAX || !index || !name ||
        fstat(int(*fd), &channel_info) != 0 || !S_ISFIFO(channel_info.st_mode)) {
        std::cerr << "unitcheck: " << child_option << " is the harness's own, for --isolate\n";
        return failure_status;
    }
    die_with(pid_t(*runner));
    const int channel = int(*fd);
    // The check's own subprocesses get no channel.
    (void)fcntl(channel, F_SETFD, FD_CLOEXEC);
    const Check* const check = find_check(checks, *index, *name);
    Outcome outcome;
    if (check == nullptr) {
        outcome.verdict = Verdict::Threw;
        outcome.message = not_in_list(checks, *index, *name);
    } else {
        // Unbuffered, so that a crash loses nothing the check wrote before it.
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        outcome = run_check(*check);
        std::cout.flush();
        std::fflush(nullptr);
    }
    // _exit: what the check left behind (threads, atexit handlers, static objects it broke)
    // must not turn the outcome it has sent into a crash at exit.
    _exit(send(channel, encode_outcome(outcome)) ? 0 : failure_status);
}

}  // namespace unitcheck
