#pragma once

// Which checks a command line selects: by FILTER (any of them; whole name with --exact), minus
// those whose name contains a --skip pattern. List order is kept.

#include <span>
#include <vector>

#include "options.hpp"
#include "unitcheck/unitcheck.hpp"

namespace unitcheck {

std::vector<Check> select(std::span<const Check> checks, const Options& options);

}  // namespace unitcheck
