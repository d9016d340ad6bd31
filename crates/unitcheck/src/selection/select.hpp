#pragma once

// Which checks a command line selects and in what order they start: by FILTER (any of them;
// whole name with --exact), minus those whose name contains a --skip pattern; with --ignored
// only the ignored ones. --shuffle starts them in the order a seed gives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "command_line/options.hpp"
#include "unitcheck/unitcheck.hpp"

namespace unitcheck {

// The selected checks in list order.
std::vector<Check> select(std::span<const Check> checks, const Options& options);

// What a run does with the list: the selected checks in the order they are reported, those that
// stay ignored first (in list order), then those that run, in start order.
struct Plan {
    std::vector<Check> checks;
    std::vector<std::size_t> positions;  // where each of `checks` lies in the list
    std::size_t ignored = 0;             // the first `ignored` of `checks` are reported, not run
    std::size_t filtered_out = 0;
};

// `seed` shuffles the checks that run; without it they start in list order.
Plan plan(std::span<const Check> checks, const Options& options, std::optional<std::uint64_t> seed);

// 0..count-1 in the order `seed` gives: splitmix64 driving a Fisher-Yates shuffle, so that a
// seed gives the same order with every compiler and standard library.
std::vector<std::size_t> shuffled(std::size_t count, std::uint64_t seed);

// A seed for --shuffle without --shuffle-seed, from the system's random source.
std::uint64_t fresh_seed();

}  // namespace unitcheck
