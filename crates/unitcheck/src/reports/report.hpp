#pragma once

// The one formatter of a run's report, for every way the run ends. It writes four formats:
// pretty (a line per check), terse (a character per check), json (an event a line) and junit
// (one XML document at the end). Its pieces are a check's event, as the check is shown, and
// what the end shows of it (a failure block, a JUnit testcase); the end assembles those already
// made with the summary. Into a Sink over a descriptor, every call that writes is
// async-signal-safe: the text it needs beyond its arguments is made when it is constructed
// (escape and line, which make texts, are not).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "command_line/options.hpp"
#include "reports/sink.hpp"
#include "running/outcome.hpp"
#include "unitcheck/unitcheck.hpp"

namespace unitcheck {

// What the report shows beyond outcomes: each check's time in the pretty lines (json and junit
// always carry it), and the held-back output of passing checks.
struct Shown {
    bool times = false;
    bool passing_output = false;
};

// How a check appears in the report: a verdict of its own, or failed because the run ended
// while it ran (Stopped), or not run because the run ended before it started.
enum class Kind : std::uint8_t { Passed, Unmet, Threw, Ignored, Stopped, NotRun };
bool failing(Kind kind) noexcept;

// A text in the form the format writes it: as it is (pretty, terse), a JSON string literal, or
// XML character data together with the attribute value of its first line.
struct Text {
    std::string text, attribute;
};

// A check as the formatter writes it, its texts already in the format's form.
struct Line {
    Kind kind;
    std::string_view name;
    std::int64_t ns;             // its time
    std::string_view message;    // empty unless failing or not run
    std::string_view attribute;  // junit: the message's first line as an attribute
    std::string_view output;     // held back; what is shown of it is the formatter's choice
};

// What the end needs of each check, in list order: how it appears, and the piece that the
// formatter made of it beforehand (`kept`), else its Line to make that piece from.
struct Entry {
    Line line;
    std::string_view kept;
    bool ready;
};
class Entries {
  public:
    virtual std::size_t size() const noexcept = 0;
    virtual Entry entry(std::size_t i) const noexcept = 0;

  protected:
    ~Entries() = default;
};

class Formatter {
  public:
    // `suite` names the run in the JUnit document; `seed` is the shuffle seed, if any.
    Formatter(Format format, bool colour, std::string_view suite, Shown shown = {},
              std::optional<std::uint64_t> seed = std::nullopt);

    Format format() const noexcept { return format_; }

    // `text` in the format's form.
    Text escape(std::string_view text) const;
    // A check's line from its outcome; `escaped` holds the texts it points into.
    struct Escaped {
        std::string name;
        Text message, output;
    };
    Line line(std::string_view name, const Outcome& outcome, Escaped& escaped) const;

    // The start of the report: how many checks are selected (ignored ones too), and the seed.
    void started(Sink& out, std::size_t count) const;
    // What goes before the next check's event, given how many marks the terse line holds
    // (updated): a line break every 80.
    void between(Sink& out, std::size_t& column) const;
    // A check's event as it is shown: its pretty line, its terse mark, its JSON object.
    void event(Sink& out, const Line& line) const;
    // What the end shows of a check: the failure block of a failing one, the block of a passing
    // one's output when shown (pretty, terse), its testcase (junit). Nothing for the rest.
    void kept(Sink& out, const Line& line) const;
    // The end: the failures and the summary, or the JUnit document. `terse_column` as after the
    // last event; `ns` the run's time; `note` why the run ended early, shown before the pretty
    // and terse summary (none when empty).
    void end(Sink& out, const Entries& entries, std::size_t filtered_out, std::size_t terse_column,
             std::int64_t ns, std::string_view note = {}) const;

  private:
    void junit(Sink& out, const Entries& entries, std::int64_t ns) const;
    void testcase(Sink& out, const Line& line) const;
    void failure_lists(Sink& out, const Entries& entries) const;
    bool shows_output(const Line& line) const noexcept;

    Format format_;
    Shown shown_;
    std::optional<std::uint64_t> seed_;
    std::string suite_;  // as an attribute
    // The words of each kind, coloured or not: pretty, terse; and the summary's.
    std::array<std::string, 6> pretty_, terse_;
    std::string summary_ok_, summary_failed_;
};

// Frees what the report will not show of a finished check: a passing check's held-back output
// unless `show_output`. Called as each check ends, so that such output never piles up.
void drop_unshown_output(Outcome& outcome, bool show_output);

// --list: `NAME: check` a line, or with json one object a line with name, file, line, column
// and whether the check is ignored.
void write_list(std::ostream& out, std::span<const Check> checks, Format format);

}  // namespace unitcheck
