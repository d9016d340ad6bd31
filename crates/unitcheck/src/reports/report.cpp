#include "reports/report.hpp"

#include <array>
#include <charconv>
#include <sstream>

#include "reports/escape.hpp"

namespace unitcheck {
namespace {

constexpr std::size_t terse_width = 80;

bool failed(const Outcome& outcome) {
    return outcome.verdict != Verdict::Passed && outcome.verdict != Verdict::Ignored;
}

bool passed(const Outcome& outcome) {
    return outcome.verdict == Verdict::Passed;
}

// The word for an outcome in the pretty line, the terse character and the json event.
struct Words {
    std::string_view pretty;
    std::string_view terse;
    std::string_view json;
};

Words words(Verdict verdict) {
    switch (verdict) {
        case Verdict::Passed:
            return {"ok", ".", "ok"};
        case Verdict::Ignored:
            return {"ignored", "i", "ignored"};
        default:
            return {"FAILED", "F", "failed"};
    }
}

struct Counts {
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t ignored = 0;
};

Counts count(std::span<const Outcome> outcomes) {
    Counts counts;
    for (const Outcome& outcome : outcomes) {
        counts.passed += passed(outcome) ? 1 : 0;
        counts.failed += failed(outcome) ? 1 : 0;
        counts.ignored += outcome.verdict == Verdict::Ignored ? 1 : 0;
    }
    return counts;
}

// Held-back output as a block of its own lines.
void write_output(std::ostream& out, const std::string& output) {
    out << output;
    if (!output.empty() && !output.ends_with('\n')) out << '\n';
}

}  // namespace

std::string json_time(double seconds) {
    return fixed(seconds, 6);
}

std::string fixed(double seconds, int decimals) {
    std::array<char, 64> buffer{};
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds,
                                   std::chars_format::fixed, decimals)
                         .ptr;
    return std::string(buffer.data(), end);
}

Report::Report(std::ostream& out, Format format, bool colour, std::string_view suite, Shown shown)
    : out_(out), format_(format), colour_(colour), suite_(suite), shown_(shown) {}

std::string Report::paint(std::string_view text, Verdict verdict) const {
    if (!colour_) return std::string(text);
    const std::string_view start = verdict == Verdict::Passed    ? "\x1b[32m"
                                   : verdict == Verdict::Ignored ? "\x1b[33m"
                                                                 : "\x1b[31m";
    return std::string(start) + std::string(text) + "\x1b[0m";
}

void Report::started(std::size_t count, std::optional<std::uint64_t> seed) {
    seed_ = seed;
    if (format_ == Format::Pretty || format_ == Format::Terse) {
        out_ << "running " << count << (count == 1 ? " check\n" : " checks\n");
        if (seed) out_ << "shuffle seed: " << *seed << '\n';
    } else if (format_ == Format::Json) {
        out_ << R"({"event":"started","count":)" << count;
        if (seed) out_ << R"(,"shuffle_seed":)" << *seed;
        out_ << "}\n";
    }
    out_.flush();
}

void Report::finished(const Check& check, const Outcome& outcome) {
    const Words word = words(outcome.verdict);
    switch (format_) {
        case Format::Pretty:
            out_ << check.name << " ... " << paint(word.pretty, outcome.verdict);
            if (shown_.times && outcome.verdict != Verdict::Ignored)
                out_ << " <" << fixed(outcome.seconds, 3) << "s>";
            out_ << '\n';
            break;
        case Format::Terse:
            if (terse_column_ == terse_width) out_ << '\n', terse_column_ = 0;
            out_ << paint(word.terse, outcome.verdict);
            ++terse_column_;
            break;
        case Format::Json:
            out_ << R"({"event":"check","name":)" << json_string(check.name) << R"(,"outcome":")"
                 << word.json << R"(","time":)" << json_time(outcome.seconds);
            if (failed(outcome)) out_ << R"(,"message":)" << json_string(outcome.message);
            if (failed(outcome) || (passed(outcome) && shown_.passing_output))
                out_ << R"(,"output":)" << json_string(outcome.output);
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
    const Counts counts = count(outcomes);
    const Verdict overall = counts.failed == 0 ? Verdict::Passed : Verdict::Unmet;
    if (format_ == Format::Json) {
        out_ << R"({"event":"summary","outcome":)"
             << (counts.failed == 0 ? R"("ok")" : R"("failed")") << R"(,"passed":)" << counts.passed
             << R"(,"failed":)" << counts.failed << R"(,"ignored":)" << counts.ignored
             << R"(,"filtered_out":)" << filtered_out << R"(,"time":)" << json_time(seconds)
             << "}\n";
        out_.flush();
        return;
    }
    if (format_ == Format::Terse && terse_column_ > 0) out_ << '\n';
    if (shown_.passing_output) successes(checks, outcomes);
    if (counts.failed > 0) failures(checks, outcomes);
    out_ << "\nresult: " << paint(counts.failed == 0 ? "ok" : "FAILED", overall) << ". "
         << counts.passed << " passed; " << counts.failed << " failed; " << counts.ignored
         << " ignored; " << filtered_out << " filtered out; finished in " << fixed(seconds, 2)
         << "s\n";
    out_.flush();
}

void Report::successes(std::span<const Check> checks, std::span<const Outcome> outcomes) {
    bool any = false;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        if (!passed(outcomes[i]) || outcomes[i].output.empty()) continue;
        if (!any) out_ << "\nsuccesses:\n";
        any = true;
        out_ << "\n---- " << checks[i].name << " ----\n";
        write_output(out_, outcomes[i].output);
    }
}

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
    std::size_t errors = 0;
    for (const Outcome& outcome : outcomes) {
        unmet += outcome.verdict == Verdict::Unmet ? 1 : 0;
        errors += failed(outcome) && outcome.verdict != Verdict::Unmet ? 1 : 0;
    }
    const std::string suite = xml_attribute(suite_);
    const std::string counts = "tests=\"" + std::to_string(outcomes.size()) + "\" failures=\"" +
                               std::to_string(unmet) + "\" errors=\"" + std::to_string(errors) +
                               "\" skipped=\"" + std::to_string(count(outcomes).ignored) +
                               "\" time=\"" + json_time(seconds) + "\"";
    out_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         << "<testsuites name=\"" << suite << "\" " << counts << ">\n"
         << "  <testsuite name=\"" << suite << "\" " << counts << ">\n";
    if (seed_)
        out_ << "    <properties>\n      <property name=\"shuffle_seed\" value=\"" << *seed_
             << "\"/>\n    </properties>\n";
    for (std::size_t i = 0; i < checks.size(); ++i)
        out_ << junit_testcase(suite, checks[i].name, outcomes[i], shown_.passing_output);
    out_ << junit_tail;
    out_.flush();
}

std::string failure_block(std::string_view name, const Outcome& outcome) {
    std::ostringstream block;
    block << "\n---- " << name << " ----\n";
    write_output(block, outcome.output);
    block << outcome.message << '\n';
    return std::move(block).str();
}

std::string junit_testcase(std::string_view suite, std::string_view name, const Outcome& outcome,
                           bool show_output) {
    std::ostringstream out;
    out << "    <testcase classname=\"" << suite << "\" name=\"" << xml_attribute(name)
        << "\" time=\"" << json_time(outcome.seconds) << '"';
    const bool output = !outcome.output.empty() && (failed(outcome) || show_output);
    if (passed(outcome) && !output) {
        out << "/>\n";
        return std::move(out).str();
    }
    out << ">\n";
    if (outcome.verdict == Verdict::Ignored) {
        out << "      <skipped/>\n";
    } else if (failed(outcome)) {
        const bool unmet_one = outcome.verdict == Verdict::Unmet;
        const std::string_view first_line =
            std::string_view(outcome.message).substr(0, outcome.message.find('\n'));
        out << "      <" << (unmet_one ? "failure" : "error") << " type=\""
            << (unmet_one ? "unmet expectation" : "exception") << "\" message=\""
            << xml_attribute(first_line) << "\">" << xml_text(outcome.message) << "</"
            << (unmet_one ? "failure" : "error") << ">\n";
    }
    if (output) out << "      <system-out>" << xml_text(outcome.output) << "</system-out>\n";
    out << "    </testcase>\n";
    return std::move(out).str();
}

void drop_unshown_output(Outcome& outcome, bool show_output) {
    if (passed(outcome) && !show_output) std::string().swap(outcome.output);
}

void write_list(std::ostream& out, std::span<const Check> checks, Format format) {
    for (const Check& check : checks) {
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
