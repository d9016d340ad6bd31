/*
 * Lays out a run in Pretty, Terse, Json or Junit format, and also writes the list of checks. An
 * Outcome becomes a Line of escaped views; from it, event writes what appears as a check ends, and
 * kept writes the piece that the end shows. end counts the entries by kind and then writes the
 * summary, or for Junit the whole document, taking pieces made earlier where an entry has them.
 * The writing methods are const and leave the one piece of progress, the terse column, to the
 * caller.
 */
#include "reports/report.hpp"

#include <cmath>

#include "reports/escape.hpp"

namespace unitcheck {
namespace {

constexpr std::size_t terse_width = 80;

// unmet, threw and stopped are counted apart because JUnit reports the first as failures and the
// other two as errors; the other formats use their sum.
struct Tally {
    std::uint64_t passed = 0, unmet = 0, threw = 0, stopped = 0, ignored = 0, not_run = 0;
    std::uint64_t failed() const noexcept { return unmet + threw + stopped; }
};

Tally tally(const Entries& entries) noexcept {
    Tally tally;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        switch (entries.entry(i).line.kind) {
            case Kind::Passed:
                ++tally.passed;
                break;
            case Kind::Unmet:
                ++tally.unmet;
                break;
            case Kind::Threw:
                ++tally.threw;
                break;
            case Kind::Stopped:
                ++tally.stopped;
                break;
            case Kind::Ignored:
                ++tally.ignored;
                break;
            case Kind::NotRun:
                ++tally.not_run;
                break;
        }
    }
    return tally;
}

std::string_view json_word(Kind kind) noexcept {
    switch (kind) {
        case Kind::Passed:
            return "ok";
        case Kind::Ignored:
            return "ignored";
        case Kind::NotRun:
            return "not_run";
        // Unmet, Threw and Stopped share this word; the message tells them apart.
        default:
            return "failed";
    }
}

Kind kind_of(Verdict verdict) noexcept {
    switch (verdict) {
        case Verdict::Passed:
            return Kind::Passed;
        case Verdict::Unmet:
            return Kind::Unmet;
        case Verdict::Threw:
            return Kind::Threw;
        case Verdict::Ignored:
            return Kind::Ignored;
    }
    // Reached only by a value outside the enumerators; it counts as a failure rather than a pass.
    return Kind::Threw;
}

// With colour, "ok" for Passed becomes ESC[32m, ok, ESC[0m: green, then a reset so that the text
// after it is unaffected. Ignored and not run are yellow, failures red.
std::string paint(std::string_view text, Kind kind, bool colour) {
    if (!colour) return std::string(text);
    const std::string_view start = kind == Kind::Passed                            ? "\x1b[32m"
                                   : kind == Kind::Ignored || kind == Kind::NotRun ? "\x1b[33m"
                                                                                   : "\x1b[31m";
    return std::string(start) + std::string(text) + "\x1b[0m";
}

// A JSON literal that may be missing: none is the empty string.
std::string_view literal(std::string_view json) noexcept {
    // An entry built without output has an empty view here, and writing that as it is would leave
    // a key with no value and break the JSON object.
    return json.empty() ? std::string_view(R"("")") : json;
}

// Held-back output as a block of its own lines.
void write_output(Sink& out, std::string_view output) {
    out << output;
    // Adds the missing line end, so that the message or heading that follows starts on its own
    // line.
    if (!output.empty() && !output.ends_with('\n')) out << "\n";
}

// A ready entry carries its finished piece but none of the texts in its line, so formatting that
// line again would lose the output and the message.
void write_piece(Sink& out, const Formatter& formatter, const Entry& entry) {
    if (entry.ready)
        out << entry.kept;
    else
        formatter.kept(out, entry.line);
}

}  // namespace

bool failing(Kind kind) noexcept {
    return kind == Kind::Unmet || kind == Kind::Threw || kind == Kind::Stopped;
}

// Escapes the suite name and paints the words up front, so that event and end need build no
// strings when the ending runs them in a signal handler.
Formatter::Formatter(Format format, bool colour, std::string_view suite, Shown shown,
                     std::optional<std::uint64_t> seed)
    : format_(format),
      shown_(shown),
      seed_(seed),
      suite_(xml_attribute(suite)),
      summary_ok_(paint("ok", Kind::Passed, colour)),
      summary_failed_(paint("FAILED", Kind::Unmet, colour)) {
    // Both tables follow the numeric order of Kind, since Kind(i) picks the colour here and event
    // indexes by the kind's value. A new or moved enumerator needs the same change in both.
    constexpr std::array<std::string_view, 6> pretty{"ok",      "FAILED", "FAILED",
                                                     "ignored", "FAILED", "not run"};
    constexpr std::array<std::string_view, 6> terse{".", "F", "F", "i", "F", "-"};
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        pretty_[i] = paint(pretty[i], Kind(i), colour);
        terse_[i] = paint(terse[i], Kind(i), colour);
    }
}

Text Formatter::escape(std::string_view text) const {
    if (format_ == Format::Json) return {json_string(text), {}};
    // The attribute form takes just the first line, a short summary; the element's text has the
    // whole message. Without a newline find gives npos, and substr then takes everything.
    if (format_ == Format::Junit)
        return {xml_text(text), xml_attribute(text.substr(0, text.find('\n')))};
    return {std::string(text), {}};
}

Line Formatter::line(std::string_view name, const Outcome& outcome, Escaped& escaped) const {
    escaped.name = format_ == Format::Json    ? json_string(name)
                   : format_ == Format::Junit ? xml_attribute(name)
                                              : std::string(name);
    escaped.message = escape(outcome.message);
    escaped.output = escape(outcome.output);
    const Kind kind = kind_of(outcome.verdict);
    // The views point into escaped, so the result is usable only while the caller keeps escaped
    // alive and unchanged. A check that did not fail gets an empty message, whatever its outcome
    // holds. Seconds are rounded to whole nanoseconds: 0.0015 becomes 1500000.
    return Line{kind,
                escaped.name,
                std::int64_t(std::llround(outcome.seconds * 1e9)),
                failing(kind) ? std::string_view(escaped.message.text) : std::string_view(),
                failing(kind) ? std::string_view(escaped.message.attribute) : std::string_view(),
                escaped.output.text};
}

// Junit writes nothing here: its opening tags carry totals that are known only at the end.
void Formatter::started(Sink& out, std::size_t count) const {
    if (format_ == Format::Pretty || format_ == Format::Terse) {
        out << "running " << std::uint64_t(count) << (count == 1 ? " check\n" : " checks\n");
        if (seed_) out << "shuffle seed: " << *seed_ << "\n";
    } else if (format_ == Format::Json) {
        out << R"({"event":"started","count":)" << std::uint64_t(count);
        if (seed_) out << R"(,"shuffle_seed":)" << *seed_;
        out << "}\n";
    }
}

void Formatter::between(Sink& out, std::size_t& column) const {
    if (format_ != Format::Terse) return;
    // Breaks the line before a mark, not after one, so a run of exactly 80 checks leaves no empty
    // line. The 81st finds column 80, starts a new line and leaves column at 1.
    if (column == terse_width) out << "\n", column = 0;
    ++column;
}

void Formatter::event(Sink& out, const Line& line) const {
    const auto kind = std::size_t(line.kind);
    switch (format_) {
        case Format::Pretty:
            out << line.name << " ... " << pretty_[kind];
            // Ignored and not-run checks had no body to time.
            if (shown_.times && line.kind != Kind::Ignored && line.kind != Kind::NotRun) {
                out << " <";
                out.seconds(line.ns, 3);
                out << "s>";
            }
            out << "\n";
            break;
        case Format::Terse:
            out << terse_[kind];
            break;
        case Format::Json:
            out << R"({"event":"check","name":)" << line.name << R"(,"outcome":")"
                << json_word(line.kind) << R"(","time":)";
            out.seconds(line.ns, 6);
            // A not-run check has a message as well, the reason it did not start, but no output.
            if (failing(line.kind) || line.kind == Kind::NotRun)
                out << R"(,"message":)" << literal(line.message);
            if (failing(line.kind) || (line.kind == Kind::Passed && shown_.passing_output))
                out << R"(,"output":)" << literal(line.output);
            out << "}\n";
            break;
        // The test case is written by kept instead, as its place is inside the suite that end
        // opens.
        case Format::Junit:
            break;
    }
}

// The rule for whether output appears, shared by kept, testcase and end. Ignored and not-run
// checks show none.
bool Formatter::shows_output(const Line& line) const noexcept {
    return !line.output.empty() &&
           (failing(line.kind) || (line.kind == Kind::Passed && shown_.passing_output));
}

void Formatter::kept(Sink& out, const Line& line) const {
    // The JSON event already holds the message and output, so the end has nothing to repeat.
    if (format_ == Format::Json) return;
    if (format_ == Format::Junit) return testcase(out, line);
    // Leaves the piece empty for a check with nothing to show, which end uses as its sign to pass
    // over it.
    if (!failing(line.kind) && !shows_output(line)) return;
    out << "\n---- " << line.name << " ----\n";
    write_output(out, line.output);
    if (failing(line.kind)) out << line.message << "\n";
}

void Formatter::testcase(Sink& out, const Line& line) const {
    out << "    <testcase classname=\"" << suite_ << "\" name=\"" << line.name << "\" time=\"";
    out.seconds(line.ns, 6);
    out << "\"";
    const bool output = shows_output(line);
    // A passed check without output closes its element at once; the other kinds have a child
    // element to hold.
    if (line.kind == Kind::Passed && !output) {
        out << "/>\n";
        return;
    }
    out << ">\n";
    if (line.kind == Kind::Ignored) out << "      <skipped/>\n";
    if (line.kind == Kind::NotRun) out << "      <skipped message=\"" << line.attribute << "\"/>\n";
    if (failing(line.kind)) {
        // The split has to match the failures and errors totals in junit: Unmet is a failure,
        // while Threw and Stopped are errors.
        const std::string_view tag = line.kind == Kind::Unmet ? "failure" : "error";
        const std::string_view type = line.kind == Kind::Unmet   ? "unmet expectation"
                                      : line.kind == Kind::Threw ? "exception"
                                                                 : "ended the run";
        out << "      <" << tag << " type=\"" << type << "\" message=\"" << line.attribute << "\">"
            << line.message << "</" << tag << ">\n";
    }
    if (output) out << "      <system-out>" << line.output << "</system-out>\n";
    out << "    </testcase>\n";
}

void Formatter::end(Sink& out, const Entries& entries, std::size_t filtered_out,
                    std::size_t terse_column, std::int64_t ns, std::string_view note) const {
    // Junit takes no note, filtered count or terse column, so those arguments go unused for it.
    if (format_ == Format::Junit) return junit(out, entries, ns);
    const Tally counts = tally(entries);
    // A run with checks that never started is not ok, even when no check failed.
    const bool ok = counts.failed() == 0 && counts.not_run == 0;
    if (format_ == Format::Json) {
        out << R"({"event":"summary","outcome":)" << (ok ? R"("ok")" : R"("failed")")
            << R"(,"passed":)" << counts.passed << R"(,"failed":)" << counts.failed()
            << R"(,"ignored":)" << counts.ignored << R"(,"not_run":)" << counts.not_run
            << R"(,"filtered_out":)" << std::uint64_t(filtered_out) << R"(,"time":)";
        out.seconds(ns, 6);
        out << "}\n";
        return;
    }
    // Terse marks carry no line end of their own, so the last row is closed here unless no mark
    // was written.
    if (format_ == Format::Terse && terse_column > 0) out << "\n";
    bool successes = false;
    for (std::size_t i = 0; shown_.passing_output && i < entries.size(); ++i) {
        const Entry entry = entries.entry(i);
        if (entry.line.kind != Kind::Passed) continue;
        // A ready entry's line has no output to test, so its empty piece says that there is
        // nothing to show.
        if (entry.ready ? entry.kept.empty() : !shows_output(entry.line)) continue;
        // Written on the first hit, so that the heading does not appear above an empty section.
        if (!successes) out << "\nsuccesses:\n";
        successes = true;
        write_piece(out, *this, entry);
    }
    if (counts.failed() > 0) failure_lists(out, entries);
    if (!note.empty()) out << "\n" << note << "\n";
    out << "\nresult: " << (ok ? summary_ok_ : summary_failed_) << ". " << counts.passed
        << " passed; " << counts.failed() << " failed; " << counts.ignored << " ignored; ";
    // Left out when zero, so a run that finished normally does not mention it.
    if (counts.not_run > 0) out << counts.not_run << " not run; ";
    out << std::uint64_t(filtered_out) << " filtered out; finished in ";
    out.seconds(ns, 2);
    out << "s\n";
}

// Goes through the entries twice: first the details of each failure, then the bare names, so that
// the names stay together at the end however long the output above them is.
void Formatter::failure_lists(Sink& out, const Entries& entries) const {
    out << "\nfailures:\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry entry = entries.entry(i);
        if (failing(entry.line.kind)) write_piece(out, *this, entry);
    }
    out << "\nfailed checks:\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry entry = entries.entry(i);
        if (failing(entry.line.kind)) out << "    " << entry.line.name << "\n";
    }
}

void Formatter::junit(Sink& out, const Entries& entries, std::int64_t ns) const {
    const Tally counts = tally(entries);
    // Both the outer and the inner element carry the same totals, as there is a single suite.
    // skipped adds ignored and not run because testcase writes a skipped element for either.
    const auto attributes = [&] {
        out << "tests=\"" << std::uint64_t(entries.size()) << "\" failures=\"" << counts.unmet
            << "\" errors=\"" << counts.threw + counts.stopped << "\" skipped=\""
            << counts.ignored + counts.not_run << "\" time=\"";
        out.seconds(ns, 6);
        out << "\">\n";
    };
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"" << suite_ << "\" ";
    attributes();
    out << "  <testsuite name=\"" << suite_ << "\" ";
    attributes();
    if (seed_)
        out << "    <properties>\n      <property name=\"shuffle_seed\" value=\"" << *seed_
            << "\"/>\n    </properties>\n";
    // Covers each entry whatever its kind, so that the number of test cases agrees with the tests
    // attribute.
    for (std::size_t i = 0; i < entries.size(); ++i) write_piece(out, *this, entries.entry(i));
    out << "  </testsuite>\n</testsuites>\n";
}

// Frees the output of a passed check that no format would show. Failed checks keep theirs, as
// their report needs it.
void drop_unshown_output(Outcome& outcome, bool show_output) {
    if (outcome.verdict == Verdict::Passed && !show_output) std::string().swap(outcome.output);
}

void write_list(std::ostream& out, std::span<const Check> checks, Format format) {
    for (const Check& check : checks) {
        // Terse, Pretty and Junit share this plain form, with the name written as it is,
        // unescaped.
        if (format != Format::Json) {
            out << check.name << ": check\n";
            continue;
        }
        out << R"({"name":)" << json_string(check.name) << R"(,"file":)"
            << json_string(check.source.file_name()) << R"(,"line":)" << check.source.line()
            << R"(,"column":)" << check.source.column() << R"(,"ignored":)"
            << (check.ignored ? "true" : "false");
        // A name that JSON cannot carry as it is: its bytes too, for --hex-filters.
        if (!valid_utf8(check.name)) out << R"(,"name_hex":")" << hex_bytes(check.name) << '"';
        out << "}\n";
    }
    out.flush();
}

}  // namespace unitcheck
