#pragma once

// The signal of an unmet expectation. Deliberately not derived from std::exception, so that a
// check's own `catch (const std::exception&)` cannot swallow it; only the runner catches it.

#include <string>

namespace unitcheck::detail {

struct Unmet {
    std::string message;
};

}  // namespace unitcheck::detail
