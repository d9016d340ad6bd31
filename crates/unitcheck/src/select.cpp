/*
 * Copies out, in list order, the checks whose names pass the filters and match no skip.
 */
#include "select.hpp"

#include <algorithm>

namespace unitcheck {
namespace {

bool chosen(std::string_view name, const Options& options) {
    // Needed because any_of over an empty list is false, which would select nothing.
    if (options.filters.empty()) return true;
    return std::ranges::any_of(options.filters, [&](const std::string& filter) {
        return options.exact ? name == filter : name.find(filter) != std::string_view::npos;
    });
}

bool skipped(std::string_view name, const Options& options) {
    // Skips match as substrings even with --exact; an empty pattern is found in every name.
    return std::ranges::any_of(options.skips, [&](const std::string& pattern) {
        return name.find(pattern) != std::string_view::npos;
    });
}

}  // namespace

std::vector<Check> select(std::span<const Check> checks, const Options& options) {
    std::vector<Check> selected;
    for (const Check& check : checks)
        if (chosen(check.name, options) && !skipped(check.name, options)) selected.push_back(check);
    return selected;
}

}  // namespace unitcheck
