// Runs unitcheck-fault-fixture as a subprocess: checks that crash, exit, hang or print at any
// moment must not cost the results of the others, nor the report its shape.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "wellformed.hpp"

namespace unitcheck::testing {
namespace {

const std::string fixture = UNITCHECK_FAULT_FIXTURE;
constexpr std::size_t many = 2000;

bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The checks print whole lines with C stdio while the report is written; stdio writes its
// buffer in blocks, so a report line may follow part of such a line, but nothing may fall
// inside a report line.
TEST(Faults, ReportLinesStayWholeWhileChecksPrint) {
    const Finished json =
        run_command({fixture, {"many::", "--format", "json", "--test-threads", "4"}});
    EXPECT_EQ(json.status, 0) << json.err;
    std::size_t checks = 0;
    std::size_t summaries = 0;
    for (const std::string& line : lines_of(json.out)) {
        const std::size_t at = line.find(R"({"event":)");
        if (at == std::string::npos) continue;
        const auto event = parse_json_object(std::string_view(line).substr(at));
        ASSERT_TRUE(event.has_value()) << line;
        checks += event->at("event").text == "check" ? 1 : 0;
        summaries += event->at("event").text == "summary" ? 1 : 0;
    }
    EXPECT_EQ(checks, many);
    EXPECT_EQ(summaries, 1u);

    const Finished pretty = run_command({fixture, {"many::", "--test-threads", "4"}});
    EXPECT_EQ(pretty.status, 0) << pretty.err;
    const std::regex whole("(^|\n)[^\n]*many::[0-9]{4} \\.\\.\\. ok(?=\n)");
    const auto found = std::sregex_iterator(pretty.out.begin(), pretty.out.end(), whole);
    EXPECT_EQ(std::size_t(std::distance(found, std::sregex_iterator())), many);
    EXPECT_TRUE(has(pretty.out, "\nresult: ok. 2000 passed; 0 failed;")) << pretty.out;
}

}  // namespace
}  // namespace unitcheck::testing
