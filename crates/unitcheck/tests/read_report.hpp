#pragma once

// The reports read back apart from the code that writes them, into what a test compares across
// formats and endings: a document's head, each check by name, its summary and its counts.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace unitcheck::testing {

// The fields of a report's head (the started event, the suites' attributes, the pretty head's
// lines), each check by name, its summary.
struct Shown {
    std::string outcome;  // ok, failed, ignored, not_run
    std::string message;  // or for pretty the failure block
    std::set<std::string> fields;
};
struct Document {
    std::string problem;  // why it is not whole, empty when it is
    std::map<std::string, std::string> head, summary;
    std::map<std::string, Shown> checks;
    std::size_t entries = 0;  // check events, testcases or lines: each check once
    std::string note;         // pretty, terse: why the run ended early
};

// A report in `format` (pretty, terse, json, junit), or why it is not whole.
Document read_report(const std::string& format, const std::string& text);
Document read_json(const std::string& text);

// The counts of a document, as [passed, failed, ignored, not run], and the number selected.
struct Counts {
    std::vector<std::size_t> counts;
    std::size_t selected;
};
Counts counts_of(const std::string& format, const Document& document);

}  // namespace unitcheck::testing
