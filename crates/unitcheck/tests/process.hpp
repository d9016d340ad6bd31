#pragma once

// Running a program as a subprocess (posix_spawn) and collecting its exit status and output.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace unitcheck::testing {

enum class Stdout { Pipe, DevFull, Closed, BrokenPipe, Terminal };

struct Command {
    std::string program;
    std::vector<std::string> args;
    // Added to the environment, which never carries the caller's UNITCHECK_THREADS, NO_COLOR,
    // TERM or CLICOLOR_FORCE.
    std::vector<std::pair<std::string, std::string>> env = {};
    Stdout stdout_to = Stdout::Pipe;
};

struct Finished {
    int status;  // the exit status, or 128 + the signal that ended the program
    std::string out;
    std::string err;
};

Finished run_command(const Command& command);

// Whether `text` contains `part`, and `text` split into its lines: what most assertions on a
// program's output need.
bool has(const std::string& text, std::string_view part);
std::vector<std::string> lines_of(const std::string& text);

}  // namespace unitcheck::testing
