/*
 * Turns check outcomes into text for one stream in the format chosen at construction. The calls
 * are expected in the order `started`, `finished` for each check, then `ended`, which recounts the
 * verdicts from the outcomes it is given. JUnit output comes wholly from `ended`, because its
 * opening elements carry totals. The free functions build strings without touching the stream,
 * except `write_list`, which lists checks without a Report.
 */
#include "report.hpp"

#include <array>
#include <charconv>

#include "escape.hpp"

namespace unitcheck {
namespace {

// Counted in marks, not bytes: colour escapes around a mark take no room on the line.
constexpr std::size_t terse_width = 80;

// Whatever is not Passed fails; only the JUnit output tells Unmet from Threw.
bool failed(const Outcome& outcome) {
    return outcome.verdict != Verdict::Passed;
}

}  // namespace

std::string json_time(double seconds) {
    return fixed(seconds, 6);
}

// `to_chars` ignores the locale, so the decimal separator stays a point, as JSON numbers need. It
// writes no terminating NUL, hence the end pointer. `fixed(1.5, 2)` gives 1.50.
std::string fixed(double seconds, int decimals) {
    std::array<char, 64> buffer{};
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds,
                                   std::chars_format::fixed, decimals)
                         .ptr;
    return std::string(buffer.data(), end);
}

Report::Report(std::ostream& out, Format format, bool colour, std::string_view suite)
    : out_(out), format_(format), colour_(colour), suite_(suite) {}

// The reset follows the text directly, so the colour does not run on into what is written next.
std::string Report::paint(std::string_view text, bool good) const {
    if (!colour_) return std::string(text);
    return std::string(good ? "\x1b[32m" : "\x1b[31m") + std::string(text) + "\x1b[0m";
}

void Report::started(std::size_t count) {
    if (format_ == Format::Pretty || format_ == Format::Terse)
        out_ << "running " << count << " checks\n";
    else if (format_ == Format::Json)
        out_ << R"({"event":"started","count":)" << count << "}\n";
    out_.flush();
}

void Report::finished(const Check& check, const Outcome& outcome) {
    const bool good = !failed(outcome);
    switch (format_) {
        case Format::Pretty:
            out_ << check.name << " ... " << paint(good ? "ok" : "FAILED", good) << '\n';
            break;
        case Format::Terse:
            // The line is broken before the 81st mark, not after the 80th, so a run of exactly 80
            // checks gets its single newline from `ended` and no blank line.
            if (terse_column_ == terse_width) out_ << '\n', terse_column_ = 0;
            out_ << paint(good ? "." : "F", good);
            ++terse_column_;
            break;
        case Format::Json:
            out_ << R"({"event":"check","name":)" << json_string(check.name) << R"(,"outcome":)"
                 << (good ? R"("ok")" : R"("failed")") << R"(,"time":)"
                 << json_time(outcome.seconds);
            // What a passing check printed is left out; message and output appear for failures
            // only.
            if (!good)
                out_ << R"(,"message":)" << json_string(outcome.message) << R"(,"output":)"
                     << json_string(outcome.output);
            out_ << "}\n";
            break;
        case Format::Junit:
            break;
    }
    out_.flush();
}

void Report::ended(std::span<const Check> checks, std::span<const Outcome> outcomes,
                   std::size_t filtered_out, double seconds) {
    if (format_ == Format::Junit) return junit(checks, outcomes, seconds);
    std::size_t failures_count = 0;
    for (const Outcome& outcome : outcomes) failures_count += failed(outcome) ? 1 : 0;
    const std::size_t passed = outcomes.size() - failures_count;
    const bool good = failures_count == 0;
    if (format_ == Format::Json) {
        out_ << R"({"event":"summary","outcome":)" << (good ? R"("ok")" : R"("failed")")
             << R"(,"passed":)" << passed << R"(,"failed":)" << failures_count
             << R"(,"ignored":0,"filtered_out":)" << filtered_out << R"(,"time":)"
             << json_time(seconds) << "}\n";
        out_.flush();
        return;
    }
    // Closes the open line of marks. The column is zero here only when no mark was written, as
    // each wrap is followed at once by a mark.
    if (format_ == Format::Terse && terse_column_ > 0) out_ << '\n';
    if (!good) failures(checks, outcomes);
    out_ << "\nresult: " << paint(good ? "ok" : "FAILED", good) << ". " << passed << " passed; "
         << failures_count << " failed; 0 ignored; " << filtered_out
         << " filtered out; finished in " << fixed(seconds, 2) << "s\n";
    out_.flush();
}

// `outcomes[i]` belongs to `checks[i]`, so `outcomes` must be at least as long. The names come
// again after the full blocks, so that long output does not bury them.
void Report::failures(std::span<const Check> checks, std::span<const Outcome> outcomes) {
    out_ << "\nfailures:\n";
    for (std::size_t i = 0; i < checks.size(); ++i)
        if (failed(outcomes[i])) out_ << failure_block(checks[i].name, outcomes[i]);
    out_ << "\nfailed checks:\n";
    for (std::size_t i = 0; i < checks.size(); ++i)
        if (failed(outcomes[i])) out_ << "    " << checks[i].name << '\n';
}

void Report::junit(std::span<const Check> checks, std::span<const Outcome> outcomes,
                   double seconds) {
    std::size_t unmet = 0;
    std::size_t threw = 0;
    for (const Outcome& outcome : outcomes) {
        unmet += outcome.verdict == Verdict::Unmet ? 1 : 0;
        threw += outcome.verdict == Verdict::Threw ? 1 : 0;
    }
    // Escaped once here; `junit_head` and `junit_testcase` insert the suite as it stands, and
    // escaping there too would double the escapes.
    const std::string suite = xml_attribute(suite_);
    out_ << junit_head(suite, outcomes.size(), unmet, threw, json_time(seconds));
    for (std::size_t i = 0; i < checks.size(); ++i)
        out_ << junit_testcase(suite, checks[i].name, outcomes[i]);
    out_ << junit_tail;
    out_.flush();
}

// A newline is added only when the output lacks one, so the message starts on its own line and
// empty output leaves no blank one.
std::string failure_block(std::string_view name, const Outcome& outcome) {
    std::string block = "\n---- " + std::string(name) + " ----\n" + outcome.output;
    if (!outcome.output.empty() && !outcome.output.ends_with('\n')) block += '\n';
    return block + outcome.message + '\n';
}

// Both elements carry the same counts because the document holds a single suite. `suite` must
// already be escaped.
std::string junit_head(std::string_view suite, std::size_t tests, std::size_t failures,
                       std::size_t errors, std::string_view time) {
    const std::string counts = "tests=\"" + std::to_string(tests) + "\" failures=\"" +
                               std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                               "\" skipped=\"0\" time=\"" + std::string(time) + "\"";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"" + std::string(suite) +
           "\" " + counts + ">\n  <testsuite name=\"" + std::string(suite) + "\" " + counts + ">\n";
}

std::string junit_testcase(std::string_view suite, std::string_view name, const Outcome& outcome) {
    std::string text = "    <testcase classname=\"" + std::string(suite) + "\" name=\"" +
                       xml_attribute(name) + "\" time=\"" + json_time(outcome.seconds) + '"';
    if (!failed(outcome)) return text + "/>\n";
    const bool unmet = outcome.verdict == Verdict::Unmet;
    const std::string_view element = unmet ? "failure" : "error";
    // Without a newline `find` gives npos and `substr` keeps the whole message. For a message of
    // two lines the attribute holds the first, the element body both.
    const std::string_view first_line =
        std::string_view(outcome.message).substr(0, outcome.message.find('\n'));
    text += ">\n      <" + std::string(element) + " type=\"" +
            (unmet ? "unmet expectation" : "exception") + "\" message=\"" +
            xml_attribute(first_line) + "\">" + xml_text(outcome.message) + "</" +
            std::string(element) + ">\n";
    if (!outcome.output.empty())
        text += "      <system-out>" + xml_text(outcome.output) + "</system-out>\n";
    return text + "    </testcase>\n";
}

// Json writes one object per line with no enclosing array; every other format, Junit included,
// gets the plain lines.
void write_list(std::ostream& out, std::span<const Check> checks, Format format) {
    for (const Check& check : checks) {
        if (format == Format::Json)
            out << R"({"name":)" << json_string(check.name) << R"(,"file":)"
                << json_string(check.source.file_name()) << R"(,"line":)" << check.source.line()
                << R"(,"column":)" << check.source.column() << "}\n";
        else
            out << check.name << ": check\n";
    }
    out.flush();
}

}  // namespace unitcheck
