// Command-line parsing: every option accepts `--name value` and `--name=value` for its value.

#include "command_line/options.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

namespace unitcheck {
namespace {

// The text goes between the quotes unchanged, with no escaping, so a quote or control character
// inside it appears in the message as it is.
std::string quote(std::string_view text) {
    std::string quoted;  // appended, not `"'" + ...`, which trips a false -Wrestrict in g++ 12
    quoted.reserve(text.size() + 2);
    quoted.append(1, '\'').append(text).append(1, '\'');
    return quoted;
}

// Matches are exact and case-sensitive. The error already names the option, so apply passes it on
// unchanged, whereas it puts the option name in front of the errors of parse_count and parse_seed.
std::expected<Format, std::string> parse_format(std::string_view text) {
    if (text == "pretty") return Format::Pretty;
    if (text == "terse") return Format::Terse;
    if (text == "json") return Format::Json;
    if (text == "junit") return Format::Junit;
    return std::unexpected("--format: " + quote(text) +
                           " is not one of pretty, terse, json, junit");
}

std::expected<Color, std::string> parse_color(std::string_view text) {
    if (text == "auto") return Color::Auto;
    if (text == "always") return Color::Always;
    if (text == "never") return Color::Never;
    return std::unexpected("--color: " + quote(text) + " is not one of auto, always, never");
}

// This list must agree with the branches of apply that read `value`. parse_options hands a value
// only to names found here; an option added to apply alone would be called with an empty value,
// and its `--name=value` form would be refused.
bool takes_value(std::string_view name) {
    return name == "--skip" || name == "--test-threads" || name == "--format" ||
           name == "--color" || name == "--shuffle-seed" || name == "--logfile" ||
           name == "--timeout";
}

// Too large is kept apart from not a number so that parse_count and parse_seed can word the two
// failures differently.
enum class Digits : std::uint8_t { Read, NotDigits, TooLarge };

// `text` as a decimal number of type T; digits only, since from_chars takes a '-' for signed T.
template <class T>
Digits read_digits(std::string_view text, T& value) {
    // The empty text needs its own test because find_first_not_of finds nothing wrong in it. Signs
    // and spaces are refused here too, so "+4" and " 4" are not numbers.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return Digits::NotDigits;
    // When the number does not fit T, from_chars leaves `value` as the caller set it, so it is
    // meaningful only after Digits::Read.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) return Digits::TooLarge;
    return error == std::errc{} && end == text.data() + text.size() ? Digits::Read
                                                                    : Digits::NotDigits;
}

// The options that only switch something on.
struct Switch {
    std::string_view name;
    // A pointer to the bool member that the option sets, which lets one line in apply serve the
    // whole table.
    bool Options::*field;
};
// A switch can only turn its field on, so repeating it changes nothing. An option that takes a
// value or sets something other than a bool needs its own branch in apply.
constexpr std::array switches{
    Switch{"--exact", &Options::exact},
    Switch{"--hex-filters", &Options::hex_filters},
    Switch{"--fail-if-none", &Options::fail_if_none},
    Switch{"--ignored", &Options::ignored},
    Switch{"--include-ignored", &Options::include_ignored},
    Switch{"--shuffle", &Options::shuffle},
    Switch{"--report-time", &Options::report_time},
    Switch{"--show-output", &Options::show_output},
    Switch{"--list", &Options::list},
    Switch{"--nocapture", &Options::nocapture},
    Switch{"--isolate", &Options::isolate},
    Switch{"-h", &Options::help},
    Switch{"--help", &Options::help},
};

// Applies option `name` with `value` (present exactly when the option takes one).
std::expected<void, std::string> apply(Options& options, std::string_view name,
                                       std::string_view value) {
    // Skips pile up, while the other options that take a value overwrite their field, so the last
    // one given counts. Each value is still parsed when it is met, so a bad earlier one is an
    // error even if a good one follows.
    if (name == "--skip") {
        options.skips.emplace_back(value);
    } else if (name == "--test-threads") {
        auto count = parse_count(value);
        if (!count) return std::unexpected("--test-threads: " + count.error());
        options.threads = *count;
    } else if (name == "--timeout") {
        auto seconds = parse_count(value);
        if (!seconds) return std::unexpected("--timeout: " + seconds.error());
        options.timeout = *seconds;
    } else if (name == "--format") {
        auto format = parse_format(value);
        if (!format) return std::unexpected(format.error());
        options.format = *format;
    } else if (name == "--color") {
        auto color = parse_color(value);
        if (!color) return std::unexpected(color.error());
        options.color = *color;
    } else if (name == "--shuffle-seed") {
        auto seed = parse_seed(value);
        if (!seed) return std::unexpected("--shuffle-seed: " + seed.error());
        // A seed turns shuffling on by itself. As only this branch writes shuffle_seed, a plain
        // --shuffle before or after it keeps the seed.
        options.shuffle = true;
        options.shuffle_seed = *seed;
    } else if (name == "--logfile") {
        // An empty value can get this far, from `--logfile=` or from an empty next argument.
        if (value.empty()) return std::unexpected(std::string("--logfile: the path is empty"));
        options.logfile = std::string(value);
    } else if (name == "-q" || name == "--quiet") {
        // This sets a Format and not a bool, so it cannot be in the switch table. It writes the
        // same field as --format, and the later of the two wins.
        options.format = Format::Terse;
    } else {
        // Any name not handled above is looked up here, so this is also where an unknown option is
        // found out.
        const auto found = std::ranges::find(switches, name, &Switch::name);
        if (found == switches.end()) return std::unexpected("unknown option " + quote(name));
        options.*found->field = true;
    }
    return {};
}

}  // namespace

// Reads the arguments from left to right and stops at the first error. Rules that depend on
// several options wait until the loop is over, so that the order of the arguments does not matter
// to them.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
    Options options;
    bool only_filters = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // A lone "-" and an empty argument are shorter than two characters and so count as
        // filters, as does everything after "--", a second "--" included.
        if (only_filters || arg.size() < 2 || arg[0] != '-') {
            options.filters.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            only_filters = true;
            continue;
        }
        // Only long options are split, and at the first '=': `--skip=a=b` gives the value "a=b".
        // `-q=x` stays whole as a name. With no '=', npos makes the substr below take the whole
        // argument.
        const std::size_t equals = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
        const std::string_view name = arg.substr(0, equals);
        std::expected<void, std::string> applied;
        if (!takes_value(name)) {
            if (equals != std::string_view::npos)
                return std::unexpected("option " + quote(name) + " takes no value");
            applied = apply(options, name, {});
        } else if (equals != std::string_view::npos) {
            // With '=' as the last character the value is empty, which is not the same as missing;
            // each option decides in apply whether it accepts that.
            applied = apply(options, name, arg.substr(equals + 1));
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, so `--skip --list` skips names
            // containing "--list" and lists nothing. The increment keeps the loop from reading it
            // again.
            applied = apply(options, name, args[++i]);
        } else {
            return std::unexpected("option " + quote(name) + " needs a value");
        }
        if (!applied) return std::unexpected(applied.error());
    }
    if (options.ignored && options.include_ignored)
        return std::unexpected(std::string("--ignored and --include-ignored exclude each other"));
    // Decoding waits for the end because --hex-filters may come after the filters it applies to.
    // Only filters are decoded; --skip patterns stay as typed.
    if (options.hex_filters) {
        for (std::string& filter : options.filters) {
            std::optional<std::string> bytes = from_hex(filter);
            if (!bytes)
                return std::unexpected("--hex-filters: " + quote(filter) +
                                       " is not bytes in hexadecimal, two digits a byte");
            // Replaced only once decoding has succeeded, so the message above can still quote the
            // filter as it was typed.
            filter = std::move(*bytes);
        }
    }
    return options;
}

// Turns each pair of digits, in either case, into one byte: "63616600ff" gives the five bytes 63
// 61 66 00 ff, the zero byte included. Empty text gives an empty string, not a failure.
std::optional<std::string> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        // from_chars reports no error when it stops after one good digit, as in "4g", so the end
        // must be checked as well.
        if (error != std::errc{} || end != text.data() + i + 2) return std::nullopt;
        bytes.push_back(char(value));
    }
    return bytes;
}

// Used for --test-threads, --timeout and UNITCHECK_THREADS. The error starts with the quoted text,
// and the caller puts the name of the source before it.
std::expected<std::size_t, std::string> parse_count(std::string_view text) {
    std::size_t value = 0;
    const Digits read = read_digits(text, value);
    // Must come before the next test, which would otherwise catch this case and call a huge number
    // not a whole number.
    if (read == Digits::TooLarge) return std::unexpected(quote(text) + " is too large");
    if (read != Digits::Read || value == 0)
        return std::unexpected(quote(text) + " is not a whole number greater than 0");
    return value;
}

// Unlike parse_count this accepts 0, since any 64-bit value can be a seed.
std::expected<std::uint64_t, std::string> parse_seed(std::string_view text) {
    std::uint64_t value = 0;
    switch (read_digits(text, value)) {
        case Digits::Read:
            return value;
        case Digits::NotDigits:
            return std::unexpected(quote(text) + " is not a whole number");
        case Digits::TooLarge:
            break;
    }
    return std::unexpected(quote(text) + " is larger than 18446744073709551615");
}

// The order of the tests is the order of precedence: an explicit always or never, then NO_COLOR,
// then TERM=dumb, then CLICOLOR_FORCE, and last whether the report goes to a terminal.
bool colour_wanted(Color color, bool terminal, const ColourEnvironment& environment) {
    switch (color) {
        case Color::Always:
            return true;
        case Color::Never:
            return false;
        case Color::Auto:
            break;
    }
    // A null pointer stands for a variable that is not set. An empty NO_COLOR counts as not set,
    // whereas an empty CLICOLOR_FORCE differs from "0" and so forces colour.
    if (environment.no_color != nullptr && *environment.no_color != '\0') return false;
    if (environment.term != nullptr && std::string_view(environment.term) == "dumb") return false;
    if (environment.clicolor_force != nullptr &&
        std::string_view(environment.clicolor_force) != "0")
        return true;
    return terminal;
}

std::expected<std::size_t, std::string> thread_count(std::optional<std::size_t> option,
                                                     const char* environment,
                                                     std::size_t processors) {
    // The environment is not even read when the option is given, so a bad UNITCHECK_THREADS is an
    // error only without --test-threads. Set but empty, it is an error too, as parse_count refuses
    // empty text.
    if (option) return *option;
    if (environment != nullptr) {
        auto count = parse_count(environment);
        if (!count) return std::unexpected("UNITCHECK_THREADS: " + count.error());
        return *count;
    }
    // available_processors gives 0 when it cannot tell, and the run still needs one thread.
    return processors > 0 ? processors : 1;
}

// Counts the processors the calling thread may run on, which can be fewer than the machine has,
// and returns 0 when the count cannot be had.
std::size_t available_processors() {
    // The mask may be wider than cpu_set_t on large machines; grow it until the kernel's fits.
    for (int cpus = CPU_SETSIZE; cpus <= CPU_SETSIZE * 64; cpus *= 2) {
        // CPU_FREE is a macro and cannot be passed as a deleter itself, hence the lambda. The
        // pointer frees each mask before the next, larger one is tried.
        const auto free_set = [](cpu_set_t* set) { CPU_FREE(set); };
        const std::unique_ptr<cpu_set_t, decltype(free_set)> set(CPU_ALLOC(cpus), free_set);
        if (!set) return 0;
        // The size in bytes, rounded up to whole mask words. The kernel call and the count must
        // both get this size, not the number of processors.
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        if (sched_getaffinity(0, size, set.get()) == 0)
            return std::size_t(CPU_COUNT_S(size, set.get()));
        // EINVAL is how the kernel says the mask is too small, and only that is worth another try
        // with twice the size.
        if (errno != EINVAL) return 0;
    }
    return 0;
}

// The raw string starts with a line break, which leaves a blank line under the usage line. The
// text is kept by hand, so a change to the options, their defaults or the exit statuses has to be
// made here as well.
std::string usage(std::string_view program) {
    std::string text = "Usage: " + std::string(program) + " [OPTIONS] [FILTER...]\n";
    text += R"(
Runs the checks built into this program and reports how each went.

Arguments:
  FILTER                 run the checks whose name contains any FILTER (all when none)

Options:
  --exact                a FILTER must equal the whole name
  --hex-filters          each FILTER is given as its bytes in hexadecimal (63616600ff), for
                         names that are not UTF-8; --list --format json gives them as name_hex
  --fail-if-none         fail (status 101) when no check is selected, instead of passing
  --skip PATTERN         leave out checks whose name contains PATTERN (repeatable)
  --ignored              run only the ignored checks; the others count as filtered out
  --include-ignored      run the ignored checks with the rest
  --test-threads N       run up to N checks at once; N a whole number > 0
  --timeout SECONDS      a check running longer fails: with --isolate its process is killed
                         and the run goes on; without, the run ends (status 101)
  --shuffle              start the checks in a random order and show the seed drawn
  --shuffle-seed N       start them in the order that seed N gives (implies --shuffle);
                         N a whole number, the same seed giving the same order
  --list                 list the selected checks and exit 0
  --format FORMAT        pretty (default), terse, json (one JSON object a line), junit (XML)
  -q, --quiet            same as --format terse
  --report-time          show how long each check took: NAME ... ok <0.004s>
                         (json and junit always carry times)
  --nocapture            do not hold back what checks write
  --show-output          show the held-back output of passing checks too
  --logfile PATH         write the report (or the list) to PATH instead of standard
                         output: a file is replaced whole at the end; a device, FIFO, socket
                         or /dev/fd descriptor is written in place
  --isolate              run each check in a process of its own (this program started again):
                         a crash or an exit fails only that check, and everything it writes,
                         C stdio and file descriptors too, is held back
  --color auto|always|never
                         colour the report; auto (the default) colours it on a terminal
  -h, --help             print this help and exit 0
  --                     every argument after it is a FILTER
An option's value may follow it as the next argument or after '=': --test-threads=4.
When an option is given twice, the last one counts (--skip adds up); each value must be valid.

Environment:
  UNITCHECK_THREADS      thread count when --test-threads is not given (whole number > 0);
                         without either, the number of processors available to the process
  NO_COLOR               set and not empty: no colour under --color auto
  TERM                   dumb: no colour under --color auto
  CLICOLOR_FORCE         set and not 0: colour under --color auto even when the report
                         does not go to a terminal (NO_COLOR and TERM=dumb win over it)

Ignored checks:
  A check made with unitcheck::ignored is reported as NAME ... ignored and counted in the
  summary without running, unless --ignored or --include-ignored runs it.

Output of checks:
  What a check writes to std::cout, std::cerr and std::clog from its own thread is held
  back and shown only when the check fails (or with --show-output); a passing check's
  output is dropped as soon as it passes. Output written with C stdio (printf, puts) or
  straight to a file descriptor (write(2)), and output of threads that a check starts
  itself, is not held back, but for --isolate, which holds back all that the check's
  process writes.

Exit status:
  0    no selected check failed (also when none was selected, unless --fail-if-none, and
       for --help and --list)
  101  a check failed, the command line or UNITCHECK_THREADS was bad, or the report
       could not be written (to standard output or to the --logfile)
  128+N  the run was interrupted by signal N (130 for SIGINT, 143 for SIGTERM)
)";
    return text;
}

}  // namespace unitcheck
