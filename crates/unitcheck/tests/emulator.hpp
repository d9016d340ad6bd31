#pragma once

// Whether this test runs under a user-mode emulator (qemu-user), told from the kernel rather than
// from anything the emulator shows the program: the emulator answers /proc/self/exe with the
// program it runs, while the thread's own entry names the binary the kernel really runs.

#include <unistd.h>

#include <array>
#include <optional>
#include <string>

namespace unitcheck::testing {

inline std::optional<std::string> emulator() {
    const auto target = [](const char* link) {
        std::array<char, 4096> path{};
        const ssize_t length = readlink(link, path.data(), path.size());
        return length > 0 ? std::string(path.data(), std::size_t(length)) : std::string();
    };
    const std::string shown = target("/proc/self/exe");
    const std::string real = target("/proc/thread-self/exe");
    if (shown.empty() || real.empty() || shown == real) return std::nullopt;
    return real;
}

}  // namespace unitcheck::testing
