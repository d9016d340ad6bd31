// How a signal is named in what the harness shows: "signal 11 (SIGSEGV)", or "signal 64" for one
// the system has no name for. A crash in the process and an isolated check killed by a signal
// both word it this way.
#pragma once

#include <string.h>

#include <string>

namespace unitcheck {

inline std::string signal_text(int signal) {
    std::string text = "signal " + std::to_string(signal);
    if (const char* name = sigabbrev_np(signal); name != nullptr)
        text.append(" (SIG").append(name).append(")");
    return text;
}

}  // namespace unitcheck
