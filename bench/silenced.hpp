#pragma once

// What the harness benchmarks share: standard output pointed at /dev/null while the runs write
// their reports.

#include <fcntl.h>
#include <unistd.h>

#include <iostream>

namespace unitcheck::bench {

// Points standard output at /dev/null while it lives.
class Silenced {
  public:
    Silenced() : saved_(dup(STDOUT_FILENO)) {
        std::cout.flush();
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~Silenced() {
        std::cout.flush();
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    Silenced(const Silenced&) = delete;
    Silenced& operator=(const Silenced&) = delete;

  private:
    int saved_;
};

}  // namespace unitcheck::bench
