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

TEST(Faults, ACheckThatEndsItsThreadFailsAndTheOthersGoOn) {
    const Finished run =
        run_command({fixture, {"--test-threads", "1", "exit::pthread_exit", "pass::"}});
    EXPECT_EQ(run.status, 101) << run.err;
    EXPECT_TRUE(has(run.out, "pass::returns ... ok\nexit::pthread_exit ... FAILED\n")) << run.out;
    EXPECT_TRUE(has(run.out, "---- exit::pthread_exit ----\nthe check's thread exited\n"))
        << run.out;
    EXPECT_TRUE(has(run.out, "result: FAILED. 1 passed; 1 failed;")) << run.out;
}

// Two checks call run at once: both inner runs are refused, and the outer run's capture
// still holds what a later check writes.
TEST(Faults, ARunInsideACheckIsRefused) {
    const Finished run = run_command({fixture, {"--test-threads", "2", "nested::"}});
    EXPECT_EQ(run.status, 101) << run.err;
    const std::string refused =
        "unitcheck: run was called while another run was in progress; a check cannot run checks "
        "of its own\ninner run ended with 101\n";
    for (const std::string_view name : {"first", "second"})
        EXPECT_TRUE(has(run.out, "---- nested::" + std::string(name) + " ----\n" + refused))
            << name;
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += "line " + std::to_string(i) + '\n';
    EXPECT_TRUE(has(run.out, "---- nested::later ----\n" + lines));
    EXPECT_TRUE(has(run.out, "result: FAILED. 0 passed; 3 failed;")) << run.out;
    EXPECT_EQ(run.err, "");
}

struct Crowd {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
};

// More threads than the system can start: checks wait for a thread, none is lost.
TEST(Faults, ThreadCountsPastTheSystemsLimitLoseNoResult) {
    std::vector<Crowd> rows = {
        {{"many::", "--test-threads", "100000"}, {}},
        {{"many::"}, {{"UNITCHECK_THREADS", "18446744073709551615"}}},
    };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizers reserve terabytes of address space and cannot start under this limit.
    rows.push_back({{"-c", "ulimit -v 300000 && exec \"$0\" --test-threads 64 many::", fixture},
                    {{"UNITCHECK_FIXTURE_MANY_MS", "5"}}});
#endif
    for (const Crowd& row : rows) {
        const bool shell = row.args.front() == "-c";
        const Finished run = run_command({shell ? "/bin/sh" : fixture, row.args, row.env});
        SCOPED_TRACE(::testing::PrintToString(row.args) + "\n" + run.err);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(has(run.out, "\nresult: ok. 2000 passed; 0 failed;"));
    }
}

}  // namespace
}  // namespace unitcheck::testing
