// unitcheck::run: parse the command line, select, run on the pool with output held back, report.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include "command_line/options.hpp"
#include "faults/fault.hpp"
#include "faults/thread_exit.hpp"
#include "isolation/isolate.hpp"
#include "report_file/logfile.hpp"
#include "report_file/size_limit.hpp"
#include "reports/ledger.hpp"
#include "reports/report.hpp"
#include "reports/whole_write.hpp"
#include "running/capture.hpp"
#include "running/outcome.hpp"
#include "running/pool.hpp"
#include "running/sigpipe.hpp"
#include "running/unmet.hpp"
#include "running/watchdog.hpp"
#include "selection/select.hpp"
#include "unitcheck/unitcheck.hpp"

namespace unitcheck {
namespace {

constexpr int failure_status = 101;
constexpr const char* thread_exited = "the check's thread exited";
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string program_name(int argc, char** argv) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr || *argv[0] == '\0') return "unitcheck";
    const std::string_view path = argv[0];
    return std::string(path.substr(path.rfind('/') + 1));
}

std::string location(const Check& check) {
    return std::string(check.source.file_name()) + ':' + std::to_string(check.source.line()) + ':' +
           std::to_string(check.source.column());
}

// A process that the check forked and that came back out of it (a bug in the check, but a
// common one) must not go on into the harness, whose run, output and report are its parent's:
// it ends here, its verdict in its status.
[[noreturn, gnu::cold]] void end_forked_child(const Check& check, const Outcome& outcome) {
    const bool passed = outcome.verdict == Verdict::Passed;
    const std::string line = "unitcheck: a process that check " + std::string(check.name) +
                             " forked returned from the check and ends with status " +
                             (passed ? "0" : std::to_string(failure_status)) +
                             (passed ? "" : ": " + outcome.message) + "\n";
    shield_for_good();
    (void)write_all(STDERR_FILENO, line);
    _exit(passed ? 0 : failure_status);
}

// Runs one check on the calling thread into `outcome`, holding back its output there through
// `capture` when there is one. A check that ends its thread (pthread_exit) is recorded before the
// unwind goes on.
void run_check(const Check& check, StreamCapture* capture, Outcome& outcome) {
    name_this_thread(check.name);
    const pid_t owner = getpid();
    const auto start = Clock::now();
    const auto close = [&] {
        if (outcome.verdict == Verdict::Threw)
            outcome.message += "\n  check declared at " + location(check);
        outcome.seconds = since(start);
        if (capture != nullptr) capture->reinstate();
        if (getpid() != owner) end_forked_child(check, outcome);
    };
    if (capture != nullptr) capture->reinstate();
    const ThreadSink sink(capture != nullptr ? &outcome.output : nullptr);
    const CheckRunsHere here;
    try {
        if (check.body == nullptr) throw detail::Unmet{location(check) + ": the check has no body"};
        check.body();
    } catch (detail::Unmet& unmet) {
        outcome.verdict = Verdict::Unmet;
        outcome.message = std::move(unmet.message);
    } catch (const std::exception& error) {
        outcome.verdict = Verdict::Threw;
        outcome.message = "an exception escaped the check: " + std::string(error.what());
    } catch (const ThreadExited&) {
        outcome.verdict = Verdict::Threw;
        outcome.message = thread_exited;
    } catch (...) {
        outcome.verdict = Verdict::Threw;
        if (caught_thread_unwind()) {
            outcome.message = thread_exited;
            close();
            throw;  // the thread must go on unwinding to its end
        }
        outcome.message =
            "an exception of a type not derived from std::exception escaped "
            "the check";
    }
    close();
}

// --timeout as a duration; beyond a century it can never be reached and stays one.
std::optional<std::chrono::seconds> time_limit(std::optional<std::size_t> seconds) {
    constexpr std::size_t century = 100ull * 365 * 24 * 60 * 60;
    if (!seconds) return std::nullopt;
    return std::chrono::seconds(std::min(*seconds, century));
}

// Writes the report to `out` and tells whether every selected check passed.
bool run_selected(const Plan& plan, const Options& options, std::size_t threads, bool terminal,
                  std::ostream& out, const ReportTarget& target, StreamCapture* capture,
                  const std::string& program, const std::string& argv0,
                  const SigpipeShield& shield) {
    const bool colour = colour_wanted(
        options.color, terminal,
        {std::getenv("NO_COLOR"), std::getenv("TERM"), std::getenv("CLICOLOR_FORCE")});
    const std::span<const Check> selected = plan.checks;
    std::vector<Outcome> outcomes(selected.size());
    Ledger ledger(selected,
                  Formatter(options.format, colour, program,
                            {.times = options.report_time, .passing_output = options.show_output},
                            options.shuffle_seed),
                  plan.filtered_out, monotonic_ns());
    ledger.begin(out);
    for (std::size_t i = 0; i < plan.ignored; ++i) {
        outcomes[i].verdict = Verdict::Ignored;
        ledger.show(i, outcomes[i], out);
    }
    // Kept until the end is written, so that a thread a check left behind cannot cut it. With
    // --isolate no check runs here, but an interrupt still ends the run through it.
    const FaultGuard guard(ledger, target);
    if (options.isolate) {
        // Each check's process contains its own faults; no check code runs in this one. The
        // children keep their own time limits, so the watchdog here only warns.
        const WatchdogThread watchdog(ledger, std::nullopt);
        run_isolated(
            selected.subspan(plan.ignored), std::span(plan.positions).subspan(plan.ignored),
            threads, {argv0, !options.nocapture, time_limit(options.timeout)},
            std::span(outcomes).subspan(plan.ignored),
            [&](std::size_t i) { ledger.starting(plan.ignored + i, monotonic_ns()); },
            [&](std::size_t i) {
                const std::size_t at = plan.ignored + i;
                ledger.ended(at);
                drop_unshown_output(outcomes[at], options.show_output);
                ledger.show(at, outcomes[at], out);
            });
    } else {
        const WatchdogThread watchdog(ledger, options.timeout);
        run_pool(
            selected.size() - plan.ignored, threads,
            [&](std::size_t i) {
                shield.lift();
                const std::size_t at = plan.ignored + i;
                const CheckThread on(ledger, at);
                run_check(selected[at], capture, outcomes[at]);
                drop_unshown_output(outcomes[at], options.show_output);
                ledger.render(at, outcomes[at]);
            },
            [&](std::size_t i) {
                const std::size_t at = plan.ignored + i;
                ledger.show(at, outcomes[at], out);
            },
            [&](std::size_t i, std::string_view why) {
                Outcome& outcome = outcomes[plan.ignored + i];
                outcome.verdict = Verdict::Threw;
                outcome.message = "the check's thread could not be started: " + std::string(why);
            });
    }
    ledger.end(out, monotonic_ns());
    for (const Outcome& outcome : outcomes)
        if (outcome.verdict != Verdict::Passed && outcome.verdict != Verdict::Ignored) return false;
    return true;
}

int run_program(std::span<const Check> checks, int argc, char** argv, const SigpipeShield& shield) {
    const std::string program = program_name(argc, argv);
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (const auto status = run_child(checks, args, [&](const Check& check) {
            shield.lift();
            Outcome outcome;
            run_check(check, nullptr, outcome);
            return outcome;
        }))
        return *status;
    // A report past the file size limit fails as any write does, with a message.
    const CatchFileSizeLimit file_size_limit;
    const auto options = parse_options(args);
    if (!options) {
        std::cerr << program << ": " << options.error() << "\nTry '" << program
                  << " --help' for the options.\n";
        return failure_status;
    }
    if (options->fail_if_none && !options->help && select(checks, *options).empty()) {
        std::cerr << program << ": no check is selected (--fail-if-none)\n";
        return failure_status;
    }
    std::optional<Logfile> logfile;
    if (options->logfile && !options->help) {
        auto created = Logfile::create(*options->logfile, program);
        if (!created) {
            std::cerr << program << ": " << created.error() << '\n';
            return failure_status;
        }
        logfile.emplace(std::move(*created));
    }
    // Earlier output first; then each report event goes out in a single write(2).
    std::cout.flush();
    std::fflush(stdout);
    WholeWriteBuffer whole(STDOUT_FILENO);
    // Its own state, so that write errors are ours alone.
    std::ostream out(logfile ? logfile->buffer() : &whole);
    out.imbue(std::locale::classic());
    bool passed = true;
    if (options->help) {
        out << usage(program);
    } else if (options->list) {
        write_list(out, select(checks, *options), options->format);
    } else {
        const auto threads = thread_count(options->threads, std::getenv("UNITCHECK_THREADS"),
                                          available_processors());
        if (!threads) {
            std::cerr << program << ": " << threads.error() << '\n';
            return failure_status;
        }
        Options chosen = *options;
        if (chosen.shuffle && !chosen.shuffle_seed) chosen.shuffle_seed = fresh_seed();
        std::optional<StreamCapture> capture;
        if (!options->nocapture) capture.emplace();
        // A run that ends at once finishes --logfile's file too.
        const ReportTarget target{logfile ? logfile->fd() : STDOUT_FILENO,
                                  logfile ? &logfile->file() : nullptr};
        passed = run_selected(plan(checks, chosen, chosen.shuffle_seed), chosen, *threads,
                              !logfile && isatty(STDOUT_FILENO), out, target,
                              capture ? &*capture : nullptr, program,
                              argc > 0 && argv[0] != nullptr ? argv[0] : program, shield);
    }
    out.flush();
    if (logfile) {
        // A failed write left its error in the file's buffer; commit reports it.
        if (const auto committed = logfile->commit(); !committed) {
            std::cerr << program << ": " << committed.error() << '\n';
            return failure_status;
        }
    } else if (!out) {
        std::cerr << program << ": could not write the report to standard output\n";
        return failure_status;
    }
    return passed ? 0 : failure_status;
}

}  // namespace

int run(std::span<const Check> checks, int argc, char** argv) {
    // A run takes over the standard streams' buffers and the process's fault hooks; a second
    // run at the same time (a check calling run) would tear them down under the first.
    static std::atomic<bool> in_progress{false};
    if (in_progress.exchange(true)) {
        std::cerr << "unitcheck: run was called while another run was in progress; a check "
                     "cannot run checks of its own\n";
        return failure_status;
    }
    const struct Release {
        ~Release() { in_progress = false; }
    } release;
    const SigpipeShield shield;
    try {
        return run_program(checks, argc, argv, shield);
    } catch (const std::exception& error) {
        std::cerr << "unitcheck: the run stopped: " << error.what() << '\n';
        return failure_status;
    }
}

}  // namespace unitcheck
