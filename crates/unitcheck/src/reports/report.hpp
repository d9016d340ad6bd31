#pragma once

// The report of one run on standard output, in one of four formats: pretty (a line per check),
// terse (a character per check), json (an event a line) and junit (one XML document at the end).
// All of its calls come from one thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "command_line/options.hpp"
#include "running/outcome.hpp"
#include "unitcheck/unitcheck.hpp"

namespace unitcheck {

// What the report shows beyond outcomes: each check's time in the pretty lines (json and junit
// always carry it), and the held-back output of passing checks.
struct Shown {
    bool times = false;
    bool passing_output = false;
};

class Report {
  public:
    // `suite` names the run in the JUnit document.
    Report(std::ostream& out, Format format, bool colour, std::string_view suite, Shown shown = {});

    // Before any check starts: how many are selected (ignored ones too), and the shuffle seed.
    void started(std::size_t count, std::optional<std::uint64_t> seed = std::nullopt);
    // As a check finishes, and for an ignored check before any starts.
    void finished(const Check& check, const Outcome& outcome);
    // After the last: failures in list order and the summary. `checks` and `outcomes` match.
    void ended(std::span<const Check> checks, std::span<const Outcome> outcomes,
               std::size_t filtered_out, double seconds);

  private:
    void successes(std::span<const Check> checks, std::span<const Outcome> outcomes);
    void failures(std::span<const Check> checks, std::span<const Outcome> outcomes);
    void junit(std::span<const Check> checks, std::span<const Outcome> outcomes, double seconds);
    std::string paint(std::string_view text, Verdict verdict) const;

    std::ostream& out_;
    Format format_;
    bool colour_;
    std::string suite_;
    Shown shown_;
    std::optional<std::uint64_t> seed_;
    std::size_t terse_column_ = 0;
};

// Frees what the report will not show of a finished check: a passing check's held-back output
// unless `show_output`. Called as each check ends, so that such output never piles up.
void drop_unshown_output(Outcome& outcome, bool show_output);

// --list: `NAME: check` a line, or with json one object a line with name, file, line, column
// and whether the check is ignored.
void write_list(std::ostream& out, std::span<const Check> checks, Format format);

// `seconds` with `decimals` digits after the point.
std::string fixed(double seconds, int decimals);
// A time as the machine-readable reports give it: seconds with 6 decimals.
std::string json_time(double seconds);

// Pieces of the report, also kept ready by the report of a run that ends at once.
// A failed check in the failures section: its name, held-back output and message.
std::string failure_block(std::string_view name, const Outcome& outcome);
// One JUnit testcase element; `suite` already escaped for an attribute.
std::string junit_testcase(std::string_view suite, std::string_view name, const Outcome& outcome,
                           bool show_output);
inline constexpr std::string_view junit_tail = "  </testsuite>\n</testsuites>\n";

}  // namespace unitcheck
