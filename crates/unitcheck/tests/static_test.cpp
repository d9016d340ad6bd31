// The fault fixture linked -static against the same harness: it must report every ending as the
// dynamically linked one does, its threads (the checks', the watchdog's and those a check starts
// itself) started with the same handling.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "process.hpp"

namespace unitcheck::testing {
namespace {

const std::string dynamic_fixture = UNITCHECK_FAULT_FIXTURE;
const std::string static_fixture = UNITCHECK_STATIC_FAULT_FIXTURE;

// What may differ between two runs of the same checks: the times, and the program's name.
std::string comparable(std::string text) {
    text = std::regex_replace(text, std::regex("finished in [0-9.]+s"), "finished in Ts");
    text = std::regex_replace(text, std::regex(R"("time":[0-9.e+-]+)"), R"("time":T)");
    text = std::regex_replace(text, std::regex(R"( time="[0-9.]+")"), R"( time="T")");
    return std::regex_replace(text, std::regex("unitcheck-fault-fixture-static"),
                              "unitcheck-fault-fixture");
}

const std::vector<std::vector<std::string>> runs = {
    {"--test-threads", "1", "pass::returns"},
    {"--test-threads", "1", "print::", "pass::"},
    {"--test-threads", "1", "pass::", "crash::segv"},
    {"--test-threads", "1", "pass::", "crash::abort"},
    {"--test-threads", "1", "pass::", "crash::stack_overflow"},
    {"--test-threads", "1", "pass::", "exit::exit"},
    {"--test-threads", "1", "pass::", "exit::pthread_exit", "--exact", "print::fails_after_output"},
    {"--test-threads", "1", "pass::", "thread::throws"},
    {"--test-threads", "1", "pass::", "thread::expects"},
    {"--test-threads", "1", "pass::", "thread::stack_overflow"},
    {"--test-threads", "1", "pass::", "hang::forever", "--timeout", "1"},
    {"--test-threads", "1", "--format", "json", "print::", "pass::", "crash::segv"},
    {"--test-threads", "1", "--format", "junit", "print::", "pass::", "exit::exit"},
    {"--isolate", "--test-threads", "1", "pass::", "crash::", "exit::", "thread::"},
};

TEST(StaticProgram, ReportsEveryEndingAsTheDynamicOne) {
    if (static_fixture.empty())
        GTEST_SKIP() << "a sanitizer build cannot link a program -static, so none was built";
    for (const std::vector<std::string>& args : runs) {
        const Finished dynamic = run_command({dynamic_fixture, args});
        const Finished linked_static = run_command({static_fixture, args});
        SCOPED_TRACE(::testing::PrintToString(args) + "\ndynamic stdout: " + dynamic.out +
                     "\ndynamic stderr: " + dynamic.err);
        EXPECT_EQ(linked_static.status, dynamic.status);
        EXPECT_EQ(comparable(linked_static.out), comparable(dynamic.out));
        EXPECT_EQ(comparable(linked_static.err), comparable(dynamic.err));
    }
}
}  // namespace
}  // namespace unitcheck::testing
