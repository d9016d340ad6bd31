/*
 * Checks command-line parsing, the choice of thread count, the choice of colour and the usage
 * text, mostly through tables of rows that one loop per test walks. Parsing rows go through
 * parse() and are compared either field by field with an expected Options or by a piece of the
 * error message. Thread and colour rows pass the environment's values in as plain pointers, so
 * these tests neither read nor change the real environment. The rows share no state, so a new case
 * is one more row.
 */
#include "command_line/options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace unitcheck {
namespace {

// Takes a vector so that a table row can be handed over as it is. The vector is gone when this
// returns, but the characters its views point to are string literals in these tests, which last as
// long as the program.
std::expected<Options, std::string> parse(std::vector<std::string_view> args) {
    return parse_options(args);
}

struct Accepted {
    // The arguments as the parser gets them, without a program name in front.
    std::vector<std::string_view> args;
    Options expected;
};

// Starts from a default Options and lets the callback change it, so a row states only what differs
// from the defaults. The fields a row leaves alone are compared too, which catches an option that
// sets more than it should.
Options with(auto change) {
    Options options;
    change(options);
    return options;
}

// Covers values given as a separate argument and after '='. For options with a single value the
// last one wins: "--test-threads 2 --test-threads 3" gives 3, and "-q --format json" gives Json
// because -q is just another way to set the format.
TEST(ParseOptions, AcceptsEveryOptionInBothForms) {
    // Rows that expect a plain Options{} for "--format pretty" and "--color auto" pin those values
    // as the defaults. A seed turns shuffling on by itself, even seed 0, and a later "--shuffle"
    // keeps the seed already given. The largest seed accepted is 18446744073709551615, which is
    // 2^64 - 1.
    const std::vector<Accepted> cases = {
        {{}, Options{}},
        {{"alignment"}, with([](Options& o) { o.filters = {"alignment"}; })},
        {{"a", "b"}, with([](Options& o) {
             // Several filters are kept in the order they were given.
             o.filters = {"a", "b"};
         })},
        {{"--exact", "tests::a"},
         with([](Options& o) { o.exact = true, o.filters = {"tests::a"}; })},
        {{"--skip", "x", "--skip=y"}, with([](Options& o) {
             // Unlike the single-value options, --skip adds to a list, and both spellings add to
             // the same one.
             o.skips = {"x", "y"};
         })},
        {{"--test-threads", "4"}, with([](Options& o) { o.threads = 4; })},
        {{"--test-threads=1"}, with([](Options& o) { o.threads = 1; })},
        {{"--test-threads", "2", "--test-threads", "3"}, with([](Options& o) { o.threads = 3; })},
        {{"--test-threads=007"}, with([](Options& o) { o.threads = 7; })},
        {{"--list"}, with([](Options& o) { o.list = true; })},
        {{"--timeout", "30"}, with([](Options& o) { o.timeout = 30; })},
        {{"--timeout=1", "--timeout", "2"}, with([](Options& o) { o.timeout = 2; })},
        {{"--format", "pretty"}, Options{}},
        {{"--format", "terse"}, with([](Options& o) { o.format = Format::Terse; })},
        {{"--format=json"}, with([](Options& o) { o.format = Format::Json; })},
        {{"--format", "junit"}, with([](Options& o) { o.format = Format::Junit; })},
        {{"-q"}, with([](Options& o) { o.format = Format::Terse; })},
        {{"--quiet"}, with([](Options& o) { o.format = Format::Terse; })},
        {{"-q", "--format", "json"}, with([](Options& o) { o.format = Format::Json; })},
        {{"--nocapture"}, with([](Options& o) { o.nocapture = true; })},
        {{"--color", "always"}, with([](Options& o) { o.color = Color::Always; })},
        {{"--color=never"}, with([](Options& o) { o.color = Color::Never; })},
        {{"--color", "auto"}, Options{}},
        {{"-h"}, with([](Options& o) { o.help = true; })},
        {{"--help"}, with([](Options& o) { o.help = true; })},
        {{"-"}, with([](Options& o) { o.filters = {"-"}; })},
        {{"--", "--list", "-q"}, with([](Options& o) {
             // The "--" is dropped, and what follows it is a filter even when it reads like an
             // option.
             o.filters = {"--list", "-q"};
         })},
        {{"--skip", "--list"}, with([](Options& o) { o.skips = {"--list"}; })},
        {{"x", "--list", "y"}, with([](Options& o) {
             // A filter does not end the options: "--list" still counts between "x" and "y".
             o.list = true, o.filters = {"x", "y"};
         })},
        {{"--ignored"}, with([](Options& o) { o.ignored = true; })},
        {{"--include-ignored"}, with([](Options& o) { o.include_ignored = true; })},
        {{"--shuffle"}, with([](Options& o) { o.shuffle = true; })},
        {{"--shuffle-seed", "0"}, with([](Options& o) { o.shuffle = true, o.shuffle_seed = 0; })},
        {{"--shuffle-seed=18446744073709551615"},
         with([](Options& o) { o.shuffle = true, o.shuffle_seed = 18446744073709551615u; })},
        {{"--shuffle-seed", "5", "--shuffle"},
         with([](Options& o) { o.shuffle = true, o.shuffle_seed = 5; })},
        {{"--report-time"}, with([](Options& o) { o.report_time = true; })},
        {{"--show-output"}, with([](Options& o) { o.show_output = true; })},
        {{"--logfile", "out.json"}, with([](Options& o) { o.logfile = "out.json"; })},
        {{"--logfile=a=b", "--logfile", "-"}, with([](Options& o) { o.logfile = "-"; })},
        {{"--hex-filters", "00ff", "--", "6E61"}, with([](Options& o) {
             // The length 2 is needed because a string built from the bare literal would stop at
             // the leading zero byte and be empty. "00ff" becomes the bytes 0x00 and 0xff, and
             // "6E61" becomes 0x6E 0x61, "na", so capital digits work and filters after "--" are
             // decoded as well.
             o.hex_filters = true, o.filters = {std::string("\0\xff", 2), "na"};
         })},
        {{"--hex-filters"}, with([](Options& o) { o.hex_filters = true; })},
        {{"--fail-if-none", "x"},
         with([](Options& o) { o.fail_if_none = true, o.filters = {"x"}; })},
    };
    for (const Accepted& c : cases) {
        const auto parsed = parse(c.args);
        // Adds the row's arguments to failures reported in the rest of this iteration, since the
        // checks below name only a field.
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Ends the test at the first row that is refused, because the lines below may not read a
        // value that isn't there. The error is read only when the check fails, which is the only
        // time it exists.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        // The fields are compared one at a time so that a failure names the field. A field added
        // to Options needs its own line here to be checked.
        EXPECT_EQ(parsed->filters, c.expected.filters);
        EXPECT_EQ(parsed->skips, c.expected.skips);
        EXPECT_EQ(parsed->exact, c.expected.exact);
        EXPECT_EQ(parsed->threads, c.expected.threads);
        EXPECT_EQ(parsed->list, c.expected.list);
        EXPECT_EQ(parsed->format, c.expected.format);
        EXPECT_EQ(parsed->nocapture, c.expected.nocapture);
        EXPECT_EQ(parsed->color, c.expected.color);
        EXPECT_EQ(parsed->help, c.expected.help);
        EXPECT_EQ(parsed->timeout, c.expected.timeout);
        EXPECT_EQ(parsed->ignored, c.expected.ignored);
        EXPECT_EQ(parsed->include_ignored, c.expected.include_ignored);
        EXPECT_EQ(parsed->shuffle, c.expected.shuffle);
        EXPECT_EQ(parsed->shuffle_seed, c.expected.shuffle_seed);
        EXPECT_EQ(parsed->report_time, c.expected.report_time);
        EXPECT_EQ(parsed->show_output, c.expected.show_output);
        EXPECT_EQ(parsed->logfile, c.expected.logfile);
        EXPECT_EQ(parsed->hex_filters, c.expected.hex_filters);
        EXPECT_EQ(parsed->fail_if_none, c.expected.fail_if_none);
    }
}

struct Rejected {
    std::vector<std::string_view> args;
    // A piece that must occur somewhere in the message, so the rest of the wording can change
    // freely.
    std::string_view message_part;
};

// An error anywhere refuses the whole command line: "--help --bogus" fails although help was asked
// for first, and the two ignore options clash in either order.
TEST(ParseOptions, RejectsWithAMessage) {
    // An option that needs a value takes the next argument even if it starts with a dash, so
    // "--test-threads -1" complains about '-1' and not about an unknown option. The seed
    // 18446744073709551616 is one above the largest that fits. For hex filters, "abc" fails for
    // its odd number of digits, while "+1" and "0x" have an even length and fail on a character
    // that is no hex digit.
    const std::vector<Rejected> cases = {
        {{"--test-threads", "0"}, "'0' is not a whole number greater than 0"},
        {{"--test-threads", "-1"}, "'-1' is not a whole number greater than 0"},
        {{"--test-threads", "abc"}, "'abc' is not"},
        {{"--test-threads", ""}, "'' is not"},
        {{"--test-threads", "+3"}, "'+3' is not"},
        {{"--test-threads", " 3"}, "' 3' is not"},
        {{"--test-threads", "3x"}, "'3x' is not"},
        {{"--test-threads", "99999999999999999999999"}, "too large"},
        {{"--test-threads=0"}, "'0' is not"},
        {{"--test-threads"}, "needs a value"},
        {{"--skip"}, "needs a value"},
        {{"--timeout"}, "needs a value"},
        {{"--timeout", "0"}, "--timeout: '0' is not a whole number greater than 0"},
        {{"--timeout", "1.5"}, "--timeout: '1.5' is not"},
        {{"--timeout=-3"}, "--timeout: '-3' is not"},
        {{"--timeout", "99999999999999999999999"},
         "--timeout: '99999999999999999999999' is too large"},
        {{"--format", "xml"}, "--format: 'xml' is not one of"},
        {{"--color", "sometimes"}, "--color: 'sometimes' is not one of"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"-x"}, "unknown option '-x'"},
        {{"-q=1"}, "unknown option '-q=1'"},
        {{"--list=yes"}, "'--list' takes no value"},
        {{"--help", "--bogus"}, "unknown option '--bogus'"},
        {{"--ignored", "--include-ignored"}, "--ignored and --include-ignored exclude each other"},
        {{"--include-ignored", "x", "--ignored"}, "exclude each other"},
        {{"--shuffle-seed"}, "needs a value"},
        {{"--shuffle-seed", "-1"}, "--shuffle-seed: '-1' is not a whole number"},
        {{"--shuffle-seed", ""}, "'' is not a whole number"},
        {{"--shuffle-seed", "0x10"}, "'0x10' is not"},
        {{"--shuffle-seed", "18446744073709551616"}, "larger than 18446744073709551615"},
        {{"--shuffle=1"}, "'--shuffle' takes no value"},
        {{"--logfile"}, "needs a value"},
        {{"--logfile="}, "--logfile: the path is empty"},
        {{"--hex-filters", "abc"}, "--hex-filters: 'abc' is not bytes in hexadecimal"},
        {{"--hex-filters", "ab", "zz"}, "--hex-filters: 'zz' is not"},
        {{"--hex-filters", "+1"}, "'+1' is not"},
        {{"--hex-filters", "0x"}, "'0x' is not"},
        {{"--hex-filters=1"}, "'--hex-filters' takes no value"},
        {{"--fail-if-none=yes"}, "'--fail-if-none' takes no value"},
        // The last value counts, but an earlier one is no less a mistake.
        {{"--test-threads", "0", "--test-threads", "2"}, "--test-threads: '0' is not"},
        {{"--format", "xml", "--format", "json"}, "--format: 'xml' is not one of"},
        {{"--color", "sometimes", "--color=never"}, "--color: 'sometimes' is not one of"},
        {{"--timeout=0", "--timeout=5"}, "--timeout: '0' is not"},
        {{"--shuffle-seed", "x", "--shuffle-seed", "3"}, "--shuffle-seed: 'x' is not"},
    };
    for (const Rejected& c : cases) {
        const auto parsed = parse(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Must stop the test on failure, since the next line may read the error only if there is
        // one.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_NE(parsed.error().find(c.message_part), std::string::npos) << parsed.error();
    }
}

struct Threads {
    std::optional<std::size_t> option;
    // Null stands for an unset variable, which is not the same as an empty one: null falls through
    // to the processors, "" is an error.
    const char* environment;
    std::size_t processors;
    // Either the count or a piece of the error message.
    std::expected<std::size_t, std::string_view> expected;
};

// Each source is asked only if the one before it is absent. With no option, "5" beats 8
// processors; with neither option nor variable the 8 is used; and 0 processors still gives 1
// thread. A bad variable such as "0" is reported instead of falling back to the processors.
TEST(ThreadCount, OptionThenEnvironmentThenProcessorsThenOne) {
    const std::vector<Threads> cases = {
        {3, nullptr, 8, 3},
        {3, "5", 8, 3},
        {3, "abc", 8, 3},  // the variable is read only when the option is absent
        {std::nullopt, "5", 8, 5},
        {std::nullopt, nullptr, 8, 8},
        {std::nullopt, nullptr, 0, 1},
        {std::nullopt, "0", 8, std::unexpected("UNITCHECK_THREADS: '0' is not")},
        {std::nullopt, "", 8, std::unexpected("UNITCHECK_THREADS: '' is not")},
        {std::nullopt, "-2", 8, std::unexpected("UNITCHECK_THREADS: '-2' is not")},
        {std::nullopt, "two", 8, std::unexpected("UNITCHECK_THREADS: 'two' is not")},
        {std::nullopt, "99999999999999999999999", 8, std::unexpected("too large")},
    };
    for (const Threads& c : cases) {
        SCOPED_TRACE(c.environment != nullptr ? c.environment : "(unset)");
        const auto count = thread_count(c.option, c.environment, c.processors);
        // Both sides must agree on success or failure before either is opened. Otherwise the
        // branch below could read a value or an error that its row doesn't hold.
        ASSERT_EQ(count.has_value(), c.expected.has_value());
        if (count)
            EXPECT_EQ(*count, *c.expected);
        else
            EXPECT_NE(count.error().find(c.expected.error()), std::string::npos) << count.error();
    }
}

struct Colouring {
    Color color;
    bool terminal;
    // Rows name only the variables they set. The names must come in the order the members are
    // declared, no_color, term, clicolor_force, or the row does not compile.
    ColourEnvironment environment;
    bool coloured;
};

// For Auto the order is NO_COLOR, then a TERM of "dumb", then CLICOLOR_FORCE, then the terminal.
// So NO_COLOR "1" beats CLICOLOR_FORCE "1", and "dumb" beats CLICOLOR_FORCE "yes", while
// CLICOLOR_FORCE "1" gives colour even without a terminal.
TEST(ColourWanted, AlwaysAndNeverWinThenTheEnvironmentThenTheTerminal) {
    const std::vector<Colouring> cases = {
        {Color::Auto, true, {}, true},
        {Color::Auto, false, {}, false},
        {Color::Auto, true, {.no_color = "1"}, false},
        {Color::Auto, true, {.no_color = ""}, true},  // set but empty counts as unset
        {Color::Auto, true, {.term = "dumb"}, false},
        {Color::Auto, true, {.term = "xterm-256color"}, true},
        {Color::Auto, false, {.term = "dumber"}, false},
        {Color::Auto, false, {.clicolor_force = "1"}, true},
        {Color::Auto, false, {.clicolor_force = ""}, true},  // set and not "0"
        {Color::Auto, false, {.clicolor_force = "0"}, false},
        {Color::Auto, true, {.clicolor_force = "0"}, true},  // "0" only forces nothing
        {Color::Auto, false, {.no_color = "1", .clicolor_force = "1"}, false},
        {Color::Auto, false, {.term = "dumb", .clicolor_force = "yes"}, false},
        {Color::Always, false, {.no_color = "1", .term = "dumb"}, true},
        {Color::Never, true, {.clicolor_force = "1"}, false},
    };
    for (const Colouring& c : cases) {
        // An unset variable is a null pointer, which must not be turned into a string, so it is
        // replaced by a word that also sets it apart from an empty value.
        const auto shown = [](const char* value) { return value ? std::string(value) : "(unset)"; };
        EXPECT_EQ(colour_wanted(c.color, c.terminal, c.environment), c.coloured)
            << int(c.color) << " terminal " << c.terminal << " NO_COLOR "
            << shown(c.environment.no_color) << " TERM " << shown(c.environment.term)
            << " CLICOLOR_FORCE " << shown(c.environment.clicolor_force);
    }
}

// The real number depends on the machine, so only the lower bound can be checked.
TEST(ThreadCount, ProcessorsAvailableAreAtLeastOne) {
    EXPECT_GE(available_processors(), 1u);
}

TEST(Usage, NamesEveryOptionAndWhatIsNotCaptured) {
    const std::string text = usage("prog");
    // Pins the whole first line, with the given program name in it; the loop below asks only that
    // each piece occurs somewhere, in whatever order or layout.
    EXPECT_TRUE(text.starts_with("Usage: prog [OPTIONS] [FILTER...]\n"));
    // A new option or environment variable needs an entry here to have its mention in the help
    // text checked. "printf" and "write(2)" stand for the note on output that is not captured.
    for (const char* part : {"--exact",
                             "--skip PATTERN",
                             "--test-threads N",
                             "--list",
                             "--format FORMAT",
                             "-q, --quiet",
                             "--nocapture",
                             "--color",
                             "-h, --help",
                             "UNITCHECK_THREADS",
                             "printf",
                             "write(2)",
                             "--ignored",
                             "--include-ignored",
                             "--shuffle",
                             "--shuffle-seed N",
                             "--report-time",
                             "--show-output",
                             "--logfile PATH",
                             "NO_COLOR",
                             "TERM",
                             "dumb",
                             "CLICOLOR_FORCE",
                             "--timeout SECONDS",
                             "--hex-filters",
                             "--fail-if-none"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace unitcheck
