// The harness's guide against the program it describes: its command-line block is what --help
// prints, and its sample failure names the place the harness would report.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "process.hpp"

namespace {

using unitcheck::testing::Command;
using unitcheck::testing::run_command;

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of the code block that follows `marker`, each with its line feed.
std::string block_after(const std::string& text, const std::string& marker) {
    const std::size_t at = text.find(marker + "\n```\n");
    if (at == std::string::npos) return {};
    const std::size_t start = at + marker.size() + 5;
    return text.substr(start, text.find("\n```\n", start) + 1 - start);
}

TEST(Guide, ShowsWhatHelpPrints) {
    const auto help = run_command(Command{QUARLIN_CHECKS, {"--help"}});
    ASSERT_EQ(help.status, 0);
    const std::string guide = read_file(UNITCHECK_GUIDE);
    EXPECT_EQ(block_after(guide, "<!-- the output of quarlin-checks --help -->"), help.out)
        << "the guide's command line differs from --help: run tools/update-guide-usage";
}

TEST(Guide, SampleFailureNamesTheComparisonThatWouldFail) {
    // The sample: the first field of tests::applies_dazodavu_fields coming back wrong.
    const std::string comparison =
        "unitcheck::expect_eq(word_of(bytes), std::uint32_t{0xFFFABCDE})";
    std::istringstream source(read_file(QUARLIN_SCENARIO_CHECKS));
    std::size_t line_number = 0, column = 0;
    std::string line;
    for (std::size_t n = 1; std::getline(source, line); ++n) {
        if (const std::size_t at = line.find(comparison); at != std::string::npos) {
            line_number = n;
            // g++, which builds the guide's sample, places a call at its opening parenthesis.
            column = line.find('(', at) + 1;
        }
    }
    ASSERT_NE(line_number, 0u) << "the comparison is no longer in " << QUARLIN_SCENARIO_CHECKS;
    const std::string place =
        "/crates/quarlin/src/scenario_checks.cpp:" + std::to_string(line_number) + ":" +
        std::to_string(column) + ": the values differ\n";
    EXPECT_NE(read_file(UNITCHECK_GUIDE).find(place), std::string::npos) << place;
}

}  // namespace
