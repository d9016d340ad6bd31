#pragma once

// The command line of a check program, parsed into one Options value, and the thread count that
// follows from it, the environment and the machine.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace unitcheck {

enum class Format : std::uint8_t { Pretty, Terse, Json, Junit };
enum class Color : std::uint8_t { Auto, Always, Never };

struct Options {
    std::vector<std::string> filters;  // select names containing any (equal to any with exact)
    std::vector<std::string> skips;    // leave out names containing any
    bool exact = false;
    bool hex_filters = false;            // FILTERs given as their bytes in hexadecimal
    bool fail_if_none = false;           // selecting no check fails the run
    bool ignored = false;                // run only the ignored checks
    bool include_ignored = false;        // run the ignored checks with the rest
    std::optional<std::size_t> threads;  // --test-threads
    bool list = false;
    Format format = Format::Pretty;
    bool nocapture = false;
    bool show_output = false;  // show the held-back output of passing checks too
    bool report_time = false;
    bool shuffle = false;
    std::optional<std::uint64_t> shuffle_seed;  // given implies shuffle
    std::optional<std::string> logfile;
    bool isolate = false;  // each check in a process of its own
    Color color = Color::Auto;
    bool help = false;
    std::optional<std::size_t> timeout;  // --timeout: seconds a check may run
};

// The environment variables that decide colour under --color auto; null when unset.
struct ColourEnvironment {
    const char* no_color = nullptr;
    const char* term = nullptr;
    const char* clicolor_force = nullptr;
};

// `args` without the program name. The error is a one-line message for standard error.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

// `text` read as bytes in hexadecimal, two digits a byte (--hex-filters' form).
std::optional<std::string> from_hex(std::string_view text);

// A whole number > 0 written in decimal digits only, that fits std::size_t.
std::expected<std::size_t, std::string> parse_count(std::string_view text);

// A whole number >= 0 written in decimal digits only, that fits 64 bits.
std::expected<std::uint64_t, std::string> parse_seed(std::string_view text);

// --test-threads, else UNITCHECK_THREADS (`environment`, null when unset), else `processors`,
// else 1 (`processors` is 0 when unknown). The environment is read only when it is needed.
std::expected<std::size_t, std::string> thread_count(std::optional<std::size_t> option,
                                                     const char* environment,
                                                     std::size_t processors);

// Whether the report is coloured: always and never win; under auto NO_COLOR (non-empty) or
// TERM=dumb turn it off, then CLICOLOR_FORCE (not "0") turns it on, else only on a terminal.
bool colour_wanted(Color color, bool terminal, const ColourEnvironment& environment);

// The processors this process may run on (its affinity mask); 0 when that cannot be told.
std::size_t available_processors();

// The text of --help for a program called `program`.
std::string usage(std::string_view program);

}  // namespace unitcheck
