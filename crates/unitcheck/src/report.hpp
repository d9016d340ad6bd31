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

}  // namespace unitcheck
