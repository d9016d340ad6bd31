#pragma once

// A pipe for a unit to write into and a test to read back without waiting.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <string>

namespace unitcheck::testing {

class Pipe {
  public:
    Pipe() {
        if (pipe2(ends_.data(), O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    }
    ~Pipe() {
        close(ends_[0]);
        close(ends_[1]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int write_end() const { return ends_[1]; }
    // All written so far.
    std::string read_all() {
        std::string text;
        std::array<char, 4096> buffer{};
        for (ssize_t got; (got = read(ends_[0], buffer.data(), buffer.size())) > 0;)
            text.append(buffer.data(), std::size_t(got));
        return text;
    }

  private:
    std::array<int, 2> ends_{-1, -1};
};

}  // namespace unitcheck::testing
