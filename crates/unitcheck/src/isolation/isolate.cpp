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

#include "faults/signal_text.hpp"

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

// The index of `check` itself (not of another check of the same name) in `checks`.
std::size_t index_in(std::span<const Check> checks, const Check& check) {
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const Check& entry = checks[i];
        if (entry.name.data() == check.name.data() && entry.name.size() == check.name.size() &&
            entry.body == check.body && entry.source.line() == check.source.line() &&
            entry.source.column() == check.source.column())
            return i;
    }
    throw std::logic_error("an isolated check is not in the list");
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

}  // namespace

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

void run_isolated(std::span<const Check> checks, std::span<const Check> selected, std::size_t limit,
                  const Isolation& isolation, std::span<Outcome> outcomes,
                  const std::function<void(std::size_t)>& started,
                  const std::function<void(std::size_t)>& finished) {
    std::vector<std::size_t> index(selected.size());
    for (std::size_t i = 0; i < selected.size(); ++i) index[i] = index_in(checks, selected[i]);
    const Spawn spawn{
        // The running executable itself, even when its file was replaced since it started.
        .program = "/proc/self/exe",
        .arguments =
            [&](std::size_t job, int channel) {
                return std::vector<std::string>{isolation.argv0, std::string(child_option),
                                                std::to_string(channel),
                                                std::to_string(index[job])};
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
    if (args.size() != 3 || args[0] != child_option) return std::nullopt;
    const std::optional<std::size_t> fd = number(args[1]);
    const std::optional<std::size_t> index = number(args[2]);
    struct stat channel_info {};
    if (!fd || *fd > INT_MAX || !index || *index >= checks.size() ||
        fstat(int(*fd), &channel_info) != 0 || !S_ISFIFO(channel_info.st_mode)) {
        std::cerr << "unitcheck: " << child_option << " is the harness's own, for --isolate\n";
        return failure_status;
    }
    const int channel = int(*fd);
    // The check's own subprocesses get no channel; the child dies with the runner that reads it.
    (void)fcntl(channel, F_SETFD, FD_CLOEXEC);
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Unbuffered, so that a crash loses nothing the check wrote before it.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const Outcome outcome = run_check(checks[*index]);
    std::cout.flush();
    std::fflush(nullptr);
    // _exit: what the check left behind (threads, atexit handlers, static objects it broke)
    // must not turn the outcome it has sent into a crash at exit.
    _exit(send(channel, encode_outcome(outcome)) ? 0 : failure_status);
}

}  // namespace unitcheck
