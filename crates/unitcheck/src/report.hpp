#pragma once

// The report of one run on standard output, in one of four formats: pretty (a line per check),
// terse (a character per check), json (an event a line) and junit (one XML document at the end).
// All of its calls come from one thread.

#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "options.hpp"
#include "outcome.hpp"
#include "unitcheck/unitcheck.hpp"

namespace unitcheck {

class Report {
  public:
    // `suite` names the run in the JUnit document.
    Report(std::ostream& out, Format format, bool colour, std::string_view suite);

    // Before any check starts: how many will run.
    void started(std::size_t count);
    // As a check finishes.
    void finished(const Check& check, const Outcome& outcome);
    // After the last: failures in list order and the summary. `checks` and `outcomes` match.
    void ended(std::span<const Check> checks, std::span<const Outcome> outcomes,
               std::size_t filtered_out, double seconds);

  private:
    void failures(std::span<const Check> checks, std::span<const Outcome> outcomes);
    void junit(std::span<const Check> checks, std::span<const Outcome> outcomes, double seconds);
    std::string paint(std::string_view text, bool good) const;

    std::ostream& out_;
    Format format_;
    bool colour_;
    std::string suite_;
    std::size_t terse_column_ = 0;
};

// --list: `NAME: check` a line, or with json one object a line with name, file, line, column.
void write_list(std::ostream& out, std::span<const Check> checks, Format format);

// `seconds` with `decimals` digits after the point.
std::string fixed(double seconds, int decimals);
// A time as the machine-readable reports give it: seconds with 6 decimals.
std::string json_time(double seconds);

// Pieces of the report, also kept ready by the report of a run that ends at once.
// A failed check in the failures section: its name, held-back output and message.
std::string failure_block(std::string_view name, const Outcome& outcome);
// The JUnit document up to its first testcase; `suite` already escaped for an attribute.
std::string junit_head(std::string_view suite, std::size_t tests, std::size_t failures,
                       std::size_t errors, std::string_view time);
// One JUnit testcase element; `suite` already escaped for an attribute.
std::string junit_testcase(std::string_view suite, std::string_view name, const Outcome& outcome);
inline constexpr std::string_view junit_tail = "  </testsuite>\n</testsuites>\n";

}  // namespace unitcheck
