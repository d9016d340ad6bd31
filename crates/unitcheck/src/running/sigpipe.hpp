#pragma once

// The runner's own writes (the report, its warnings and messages) to a pipe or socket whose
// reader has gone must fail with EPIPE rather than kill the process, while the checks, and the
// programs they start, keep SIGPIPE as the program has it. So SIGPIPE's disposition is never
// changed: it is blocked on the runner's thread (the threads it starts inherit that), each
// check's thread takes back the mask the run began with, and a SIGPIPE that the runner's writes
// left pending is taken off before the mask is restored.

#include <signal.h>

namespace unitcheck {

class SigpipeShield {
  public:
    SigpipeShield() noexcept;  // shields the calling thread
    ~SigpipeShield();          // takes off a SIGPIPE the writes raised; restores the mask
    SigpipeShield(const SigpipeShield&) = delete;
    SigpipeShield& operator=(const SigpipeShield&) = delete;

    // Gives the calling thread (a check's) the signal mask the shielded thread had before.
    void lift() const noexcept;

  private:
    sigset_t before_{};
    bool blocked_before_ = false;
};

// Shields the calling thread for the rest of its life, for the last writes of a process about
// to end; safe in a signal handler.
void shield_for_good() noexcept;

}  // namespace unitcheck
