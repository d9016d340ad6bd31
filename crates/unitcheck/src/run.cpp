// unitcheck::run: parse the command line, select, run on the pool with output held back, report.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include "capture.hpp"
#include "logfile.hpp"
#include "options.hpp"
#include "outcome.hpp"
#include "pool.hpp"
#include "report.hpp"
#include "select.hpp"
#include "unitcheck/unitcheck.hpp"
#include "unmet.hpp"

namespace unitcheck {
namespace {

// Shared by a failed check, rejected options, a report that could not be written and a run stopped
// by an exception.
constexpr int failure_status = 101;
using Clock = std::chrono::steady_clock;

// Read from the steady clock, so a change of the system time during the run cannot distort the
// result or make it negative.
double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// While it lives, a write to a closed pipe fails with EPIPE (seen in the stream state) instead
// of killing the process.
class IgnoreSigpipe {
  public:
    IgnoreSigpipe() noexcept {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        // Remembers whether the old action was really saved, so that the destructor never installs
        // an unfilled one.
        installed_ = sigaction(SIGPIPE, &ignore, &previous_) == 0;
    }
    ~IgnoreSigpipe() {
        if (installed_) sigaction(SIGPIPE, &previous_, nullptr);
    }
    IgnoreSigpipe(const IgnoreSigpipe&) = delete;
    IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

  private:
    struct sigaction previous_ {};
    bool installed_ = false;
};

std::string program_name(int argc, char** argv) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr || *argv[0] == '\0') return "unitcheck";
    const std::string_view path = argv[0];
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name;
    // "build/tests" becomes "tests".
    return std::string(path.substr(path.rfind('/') + 1));
}

std::string location(const Check& check) {
    return std::string(check.source.file_name()) + ':' + std::to_string(check.source.line()) + ':' +
           std::to_string(check.source.column());
}

// Runs one check on the calling thread, holding back its output in the outcome when `capture`.
Outcome run_check(const Check& check, bool capture) {
    name_this_thread(check.name);
    Outcome outcome;
    const auto start = Clock::now();
    {
        // The sink points into `outcome`, so it is confined to this block and removed before the
        // outcome is returned. With a null sink the check's output goes straight through.
        const ThreadSink sink(capture ? &outcome.output : nullptr);
        try {
            // A missing body is thrown as an unmet expectation, so it takes the same path into the
            // outcome as a check that failed by itself.
            if (check.body == nullptr)
                throw detail::Unmet{location(check) + ": the check has no body"};
            check.body();
        } catch (detail::Unmet& unmet) {
            outcome.verdict = Verdict::Unmet;
            outcome.message = std::move(unmet.message);
        } catch (const std::exception& error) {
            outcome.verdict = Verdict::Threw;
            outcome.message = "an exception escaped the check: " + std::string(error.what());
        } catch (...) {
            outcome.verdict = Verdict::Threw;
            outcome.message =
                "an exception of a type not derived from std::exception escaped "
                "the check";
        }
    }
    // The text of an escaped exception need not say where it came from, so the place of the
    // check's declaration is added as a lead.
    if (outcome.verdict == Verdict::Threw)
        outcome.message += "\n  check declared at " + location(check);
    outcome.seconds = since(start);
    return outcome;
}

// Writes the report to `out` and tells whether every selected check passed.
bool run_selected(const Plan& plan, const Options& options, std::size_t threads, bool terminal,
                  std::ostream& out, const std::string& program) {
    const bool colour = colour_wanted(
        options.color, terminal,
        {std::getenv("NO_COLOR"), std::getenv("TERM"), std::getenv("CLICOLOR_FORCE")});
    Report report(out, options.format, colour, program,
                  {.times = options.report_time, .passing_output = options.show_output});
    const std::span<const Check> selected = plan.checks;
    // Sized once, parallel to `selected`: each job assigns its own element, and no element moves
    // while others are being written.
    std::vector<Outcome> outcomes(selected.size());
    const auto start = Clock::now();
    report.started(selected.size(), options.shuffle_seed);
    // The plan keeps ignored checks at the front. They are reported here without running, and the
    // pool's indices are shifted past them: with 5 selected and 2 ignored, job 0 is selected[2].
    for (std::size_t i = 0; i < plan.ignored; ++i) {
        outcomes[i].verdict = Verdict::Ignored;
        report.finished(selected[i], outcomes[i]);
    }
    run_pool(
        selected.size() - plan.ignored, threads,
        [&](std::size_t i) {
            Outcome& outcome = outcomes[plan.ignored + i];
            outcome = run_check(selected[plan.ignored + i], !options.nocapture);
            drop_unshown_output(outcome, options.show_output);
        },
        [&](std::size_t i) {
            report.finished(selected[plan.ignored + i], outcomes[plan.ignored + i]);
        });
    report.ended(selected, outcomes, plan.filtered_out, since(start));
    // Ignored checks do not fail the run, and neither does an empty selection, for which the loop
    // finds nothing.
    for (const Outcome& outcome : outcomes)
        if (outcome.verdict != Verdict::Passed && outcome.verdict != Verdict::Ignored) return false;
    return true;
}

// Options are settled first, then the destination is opened, then one of help, list or a run
// writes to `out`. Success is decided only after the final flush, so checks that passed still give
// a failure status when their report could not be written.
int run_program(std::span<const Check> checks, int argc, char** argv) {
    const std::string program = program_name(argc, argv);
    // The first argument is the program's name and is skipped; with argc 0 there is none to skip,
    // and the range stays empty.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto options = parse_options(args);
    if (!options) {
        std::cerr << program << ": " << options.error() << "\nTry '" << program
                  << " --help' for the options.\n";
        return failure_status;
    }
    // Declared before `out`, which writes through its buffer, so that it is destroyed after it.
    // Help goes to standard output even when a log file is named, and then no file is created.
    std::optional<Logfile> logfile;
    if (options->logfile && !options->help) {
        auto created = Logfile::create(*options->logfile);
        if (!created) {
            std::cerr << program << ": " << created.error() << '\n';
            return failure_status;
        }
        logfile.emplace(std::move(*created));
    }
    // Its own state, so that write errors are ours alone.
    std::ostream out(logfile ? logfile->buffer() : std::cout.rdbuf());
    // A new stream starts with the global locale, which could put grouping marks into numbers; the
    // classic one keeps the report's format fixed.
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
        // The seed is drawn here and stored in the options, so that the order of the plan and the
        // seed shown in the report agree.
        if (chosen.shuffle && !chosen.shuffle_seed) chosen.shuffle_seed = fresh_seed();
        std::optional<StreamCapture> capture;
        // Must come after `out` has taken the buffer of std::cout: the report then writes to the
        // original buffer, whereas a later `out` would write into the capture. It ends with this
        // branch, before any error message below.
        if (!options->nocapture) capture.emplace();
        passed = run_selected(plan(checks, chosen, chosen.shuffle_seed), chosen, *threads,
                              !logfile && isatty(STDOUT_FILENO), out, program);
    }
    // Pushes out what is still buffered before the outcome is judged, since a write may fail only
    // now.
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
    // Outlives everything below, including the last flush, so a reader that closes the pipe early
    // leads to the failure status and not to death by signal.
    const IgnoreSigpipe sigpipe;
    try {
        return run_program(checks, argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "unitcheck: the run stopped: " << error.what() << '\n';
        return failure_status;
    }
}

}  // namespace unitcheck
