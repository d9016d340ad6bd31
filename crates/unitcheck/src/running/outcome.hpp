#pragma once

// How one check went, as the runner hands it to the report.

#include <cstdint>
#include <string>

namespace unitcheck {

enum class Verdict : std::uint8_t {
    Passed,
    Unmet,    // stopped at an unmet expectation
    Threw,    // an exception escaped the check
    Ignored,  // reported without running
};

struct Outcome {
    Verdict verdict = Verdict::Passed;
    std::string message;  // empty when passed
    std::string output;   // what the check wrote, when held back
    double seconds = 0;
};

}  // namespace unitcheck
