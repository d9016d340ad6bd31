#pragma once

// unitcheck: a small unit-check harness. A program hands `run` a list of checks; each check is a
// plain function that fails by stopping at its first unmet `expect_ok` or `expect_eq`.

#include <cstdint>
#include <expected>
#include <ostream>
#include <ranges>
#include <source_location>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace unitcheck {

// One check: its name, its body, where it is declared (shown by --list --format json) and
// whether it is ignored: reported and counted without running unless the command line asks.
struct Check {
    std::string_view name;
    void (*body)();
    std::source_location source = std::source_location::current();
    bool ignored = false;
};

// Makes a Check that records the line of the call, so every entry of a list gets its own.
constexpr Check check(std::string_view name, void (*body)(),
                      std::source_location source = std::source_location::current()) noexcept {
    return Check{name, body, source, false};
}

// Makes an ignored Check, recording the line of the call as `check` does.
constexpr Check ignored(std::string_view name, void (*body)(),
                        std::source_location source = std::source_location::current()) noexcept {
    return Check{name, body, source, true};
}

// Reads the command line, runs the selected checks and reports; returns the exit status, 0 when
// no selected check failed and 101 otherwise. Run `PROGRAM --help` for the options.
int run(std::span<const Check> checks, int argc, char** argv);

namespace detail {

// Stop the current check with an unmet expectation (an exception only `run` catches).
[[noreturn]] void fail_error(const std::string& error, std::source_location where);
[[noreturn]] void fail_unequal(const std::string& obtained, const std::string& expected,
                               std::source_location where);

std::string decimal(std::intmax_t value);
std::string decimal(std::uintmax_t value);
std::string decimal(double value);
std::string quoted(std::string_view text);

template <class T>
concept Streamable = requires(std::ostream& out, const T& value) {
    out << value;
};

template <class T>
concept CharType = std::is_same_v<T, char> || std::is_same_v<T, wchar_t> ||
    std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

// Integers that compare by value whatever their signedness (std::cmp_equal's domain).
template <class T>
concept PlainInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !CharType<T>;

// A value as text for a failure message: integers (also std::uint8_t) in decimal.
template <class T>
std::string render(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_enum_v<T> && !Streamable<T>) {
        return detail::render(std::to_underlying(value));
    } else if constexpr (std::is_enum_v<T>) {
        std::ostringstream out;
        out << value;
        return std::move(out).str();
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return detail::decimal(std::intmax_t(value));
    } else if constexpr (std::is_integral_v<T>) {
        return detail::decimal(std::uintmax_t(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return detail::decimal(double(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return detail::quoted(std::string_view(value));
    } else if constexpr (Streamable<T>) {
        std::ostringstream out;
        out << value;
        return std::move(out).str();
    } else if constexpr (std::ranges::input_range<const T>) {
        std::string text = "[";
        for (const auto& element : value) {
            if (text.size() > 1) text += ", ";
            text += detail::render(element);
        }
        return text + "]";
    } else {
        return "(a value without operator<<)";
    }
}

template <class A, class B>
bool equal(const A& obtained, const B& expected) {
    if constexpr (PlainInteger<A> && PlainInteger<B>) {
        return std::cmp_equal(obtained, expected);
    } else {
        return obtained == expected;
    }
}

}  // namespace detail

// Requires success: returns the value, or stops the check showing the error with operator<<.
template <class T, class E>
T expect_ok(std::expected<T, E> result,
            std::source_location where = std::source_location::current()) {
    if (!result) detail::fail_error(detail::render(result.error()), where);
    return std::move(*result);
}

template <class E>
void expect_ok(std::expected<void, E> result,
               std::source_location where = std::source_location::current()) {
    if (!result) detail::fail_error(detail::render(result.error()), where);
}

// Requires obtained == expected, else stops the check showing both, obtained first.
template <class A, class B>
void expect_eq(const A& obtained, const B& expected,
               std::source_location where = std::source_location::current()) {
    if (!detail::equal(obtained, expected))
        detail::fail_unequal(detail::render(obtained), detail::render(expected), where);
}

}  // namespace unitcheck
