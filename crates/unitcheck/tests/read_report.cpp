/*
 * Parses a report in its JSON, JUnit or plain text form into one Document, so that different
 * formats can be compared by the same fields and outcome words. read_report chooses the reader by
 * the format's name; each reader fills the head and the checks, and describes a malformed report
 * it recognises in `problem`. counts_of then takes the totals from the Document and must be given
 * the same format, because JUnit keeps them in the head while the others have a summary.
 */
#include "read_report.hpp"

#include <regex>

#include "process.hpp"
#include "wellformed.hpp"

namespace unitcheck::testing {
namespace {

// Values are kept as written between the double quotes, with entities such as &lt; not decoded.
std::map<std::string, std::string> xml_attributes(const std::string& tag) {
    std::map<std::string, std::string> attributes;
    static const std::regex attribute(R"re(([A-Za-z_]+)="([^"]*)")re");
    for (auto it = std::sregex_iterator(tag.begin(), tag.end(), attribute);
         it != std::sregex_iterator(); ++it)
        attributes[(*it)[1]] = (*it)[2];
    return attributes;
}

// The tag that starts at `at` in `text`, up to its '>'.
std::string tag_at(const std::string& text, std::size_t at) {
    // The added 1 keeps the '>' itself: a nine-character tag at 5 has its '>' at 13, and 13 + 1 -
    // 5 = 9.
    return text.substr(at, text.find('>', at) + 1 - at);
}

}  // namespace

Document read_json(const std::string& text) {
    Document document;
    for (const std::string& line : lines_of(text)) {
        const auto event = parse_json_object(line);
        if (!event)
            return document.problem = "not a whole JSON object: " + line.substr(0, 200), document;
        std::map<std::string, std::string> fields;
        for (const auto& [key, value] : *event) fields[key] = value.text;
        const std::string kind = fields["event"];
        if (kind == "started") document.head = fields;
        if (kind == "summary") document.summary = fields;
        if (kind != "check") continue;
        // Entries are counted apart from the map, which is keyed by name, so a check reported
        // twice shows up as more entries than checks.
        ++document.entries;
        Shown& shown = document.checks[fields["name"]];
        shown.outcome = fields["outcome"];
        shown.message = fields["message"];
        for (const auto& [key, value] : fields) shown.fields.insert(key);
    }
    // Checked after the loop, so the two events may stand anywhere in the report but neither may
    // be absent.
    if (document.head.empty() || document.summary.empty()) document.problem = "no start or summary";
    return document;
}

namespace {

Document read_junit(const std::string& text) {
    Document document;
    // Everything below finds tags by plain text search, which relies on the document being
    // well-formed.
    if (const auto problem = xml_problem(text)) return document.problem = *problem, document;
    document.head = xml_attributes(tag_at(text, text.find("<testsuites")));
    // The trailing space in the search keeps it from matching "<testsuites" again.
    const auto suite = xml_attributes(tag_at(text, text.find("<testsuite ")));
    // The prefix keeps the suite's attributes from overwriting those of the outer element with the
    // same name, so "tests" and "suite tests" stand side by side.
    for (const auto& [key, value] : suite) document.head["suite " + key] = value;
    if (const std::size_t at = text.find("<property "); at != std::string::npos) {
        const auto property = xml_attributes(tag_at(text, at));
        document.head["property " + property.at("name")] = property.at("value");
    }
    for (std::size_t at = text.find("<testcase "); at != std::string::npos;
         at = text.find("<testcase ", at + 1)) {
        ++document.entries;
        const std::string tag = tag_at(text, at);
        const auto attributes = xml_attributes(tag);
        Shown& shown = document.checks[attributes.at("name")];
        for (const auto& [key, value] : attributes) shown.fields.insert(key);
        // A passing check has no child element that says so; "ok" stands unless one of the three
        // below is found.
        shown.outcome = "ok";
        // A self-closed tag has no "</testcase>" of its own, and searching for one would take in
        // the next check's body.
        if (tag.ends_with("/>")) continue;
        const std::string body = text.substr(at, text.find("</testcase>", at) - at);
        for (const std::string child : {"failure", "error", "skipped"}) {
            const std::size_t inner = body.find("<" + child);
            if (inner == std::string::npos) continue;
            const auto child_attributes = xml_attributes(tag_at(body, inner));
            // A skipped check that carries a message was not run; one without a message was
            // ignored.
            shown.outcome = child == "skipped"
                                ? (child_attributes.contains("message") ? "not_run" : "ignored")
                                : "failed";
            shown.message =
                child_attributes.contains("message") ? child_attributes.at("message") : "";
            shown.fields.insert(child);
            for (const auto& [key, value] : child_attributes)
                shown.fields.insert(child + "." + key);
            if (body.find("<system-out>") != std::string::npos) shown.fields.insert("system-out");
        }
    }
    return document;
}

// Pretty and terse: the head's lines, a line per check (pretty) or a mark (terse), the failure
// blocks, the list of failed checks and the summary line, and nothing else.
Document read_text(const std::string& text, bool terse) {
    Document document;
    const std::vector<std::string> lines = lines_of(text);
    static const std::regex running("running ([0-9]+) checks?");
    // The first group is greedy, so a name that itself contains a status splits at the last one:
    // "a ... ok ... FAILED" is the check "a ... ok", failed.
    static const std::regex status(
        "(.*) \\.\\.\\. (ok|FAILED|ignored|not run)( <[0-9]+\\.[0-9]{3}s>)?");
    static const std::regex marks("[.Fi-]{1,80}");
    // Group 5 is the whole optional "not run" part and group 6 the number inside it, which is why
    // the summary below skips from 4 to 6.
    static const std::regex result(
        "result: (ok|FAILED)\\. ([0-9]+) passed; ([0-9]+) failed; ([0-9]+) ignored; (([0-9]+) not "
        "run; )?([0-9]+) filtered out; finished in [0-9]+\\.[0-9]{2}s");
    std::smatch match;
    std::size_t at = 0;
    // Holds `at` by reference, so the message names the line reached when it is called, counting
    // from 0. `at` may lie past the end by then.
    const auto fail = [&](const std::string& why) {
        document.problem = why + " at line " + std::to_string(at) + ": " +
                           (at < lines.size() ? lines[at].substr(0, 200) : "(end)");
        return document;
    };
    if (lines.empty() || !std::regex_match(lines[0], match, running)) return fail("no head");
    document.head["count"] = match[1];
    ++at;
    if (at < lines.size() && lines[at].starts_with("shuffle seed: "))
        document.head["seed"] = lines[at++].substr(14);
    for (; at < lines.size() && !lines[at].empty(); ++at) {
        // A line of marks tells how many checks ran but not which, so terse output adds names to
        // `checks` only through the failure blocks.
        if (terse && std::regex_match(lines[at], marks)) {
            document.entries += lines[at].size();
            continue;
        }
        if (terse || !std::regex_match(lines[at], match, status)) return fail("not a check's line");
        ++document.entries;
        // Maps to the same outcome words as the other readers; "ok" and "ignored" already match.
        document.checks[match[1]].outcome = match[2] == "FAILED"    ? "failed"
                                            : match[2] == "not run" ? "not_run"
                                                                    : std::string(match[2]);
    }
    if (at + 1 < lines.size() && lines[at + 1] == "failures:") {
        // `at` rests on the blank line before a title at the start of each round. The blank line
        // that ends one block also serves as the one before the next title or before "failed
        // checks:".
        for (at += 2; at + 1 < lines.size() && lines[at + 1] != "failed checks:";) {
            if (!lines[at].empty()) return fail("no blank line before a failure");
            const std::string& title = lines[++at];
            if (!title.starts_with("---- ") || !title.ends_with(" ----")) return fail("no title");
            // Strips five characters from each side: "---- a ----" has 11, which leaves the one in
            // the middle.
            std::string& block = document.checks[title.substr(5, title.size() - 10)].message;
            for (++at; at < lines.size() && !lines[at].empty(); ++at) block += lines[at] + "\n";
        }
        // Steps over the heading and then the indented names, which are not compared with the
        // blocks above.
        for (at += 2; at < lines.size() && lines[at].starts_with("    "); ++at) {
        }
    }
    // A note on why the run ended early, before the summary.
    if (at + 4 == lines.size() && lines[at].empty() && lines[at + 2].empty())
        document.note = lines[at + 1], at += 2;
    // Exactly a blank line and the result line must remain, so any stray output before or after
    // them is reported.
    if (at + 2 != lines.size() || !lines[at].empty() ||
        !std::regex_match(lines[at + 1], match, result))
        return fail("no summary line at the end");
    document.summary = {{"passed", match[2]},
                        {"failed", match[3]},
                        {"ignored", match[4]},
                        {"not_run", match[6].matched ? std::string(match[6]) : "0"},
                        {"filtered_out", match[7]}};
    return document;
}

}  // namespace

Document read_report(const std::string& format, const std::string& text) {
    if (format == "json") return read_json(text);
    if (format == "junit") return read_junit(text);
    return read_text(text, format == "terse");
}

namespace {

// A missing field gives the largest std::size_t, which cannot pass for a real count of 0.
std::size_t number(const std::map<std::string, std::string>& fields, const std::string& key) {
    const auto found = fields.find(key);
    return found == fields.end() ? std::size_t(-1) : std::stoul(found->second);
}

}  // namespace

Counts counts_of(const std::string& format, const Document& document) {
    if (format == "junit") {
        const auto& head = document.head;
        const std::size_t failed = number(head, "failures") + number(head, "errors");
        // JUnit's "skipped" covers both ignored and not-run checks, so the latter are counted from
        // the outcomes. With 10 tests, 1 failure, 1 error and 3 skipped, one of them not run, the
        // result is 5 passed, 2 failed, 2 ignored and 1 not run.
        std::size_t not_run = 0;
        for (const auto& [name, shown] : document.checks) not_run += shown.outcome == "not_run";
        return {{number(head, "tests") - failed - number(head, "skipped"), failed,
                 number(head, "skipped") - not_run, not_run},
                number(head, "tests")};
    }
    const auto& summary = document.summary;
    return {{number(summary, "passed"), number(summary, "failed"), number(summary, "ignored"),
             number(summary, "not_run")},
            number(document.head, "count")};
}

}  // namespace unitcheck::testing
