/*
 * Blocks SIGPIPE on the calling thread and keeps the earlier mask, which lift() applies to
 * whichever thread calls it and the destructor restores.
 */
#include "running/sigpipe.hpp"

#include <pthread.h>

#include <ctime>

namespace unitcheck {
namespace {

sigset_t only_sigpipe() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

}  // namespace

SigpipeShield::SigpipeShield() noexcept {
    const sigset_t pipe = only_sigpipe();
    pthread_sigmask(SIG_BLOCK, &pipe, &before_);
    blocked_before_ = sigismember(&before_, SIGPIPE) == 1;
}

SigpipeShield::~SigpipeShield() {
    // Blocked before, a pending SIGPIPE is the program's own business.
    if (!blocked_before_) {
        const sigset_t pipe = only_sigpipe();
        const timespec now{};
        // A zero timeout makes this a poll that consumes pending SIGPIPEs until none is left; one
        // still pending could be delivered as soon as the mask below unblocks it.
        while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void SigpipeShield::lift() const noexcept {
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void shield_for_good() noexcept {
    const sigset_t pipe = only_sigpipe();
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace unitcheck
