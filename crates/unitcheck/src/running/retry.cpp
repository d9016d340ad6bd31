/*
 * Sleeps between refused starts, doubling the pause until the waits add up to the bound, then
 * refuses without sleeping until started() resets the state.
 */
#include "running/retry.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

namespace unitcheck {

bool short_of_resources(int error) noexcept {
    return error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE;
}

bool StartRetry::pause_before_retry() {
    if (lasting_ || waited_ >= patience_.bound) {
        lasting_ = true;
        return false;
    }
    using std::chrono::milliseconds;
    next_pause_ = next_pause_.count() == 0 ? std::max(patience_.first_pause, milliseconds(1))
                                           : std::min(next_pause_ * 2, patience_.longest_pause);
    // With the defaults the pauses are 1, 2, 4 up to 128 ms, then 250 ms each, and the last is cut
    // to 245 ms so the sum is exactly 5000.
    const auto pause = std::min(next_pause_, patience_.bound - waited_);
    std::this_thread::sleep_for(pause);
    waited_ += pause;
    return true;
}

void StartRetry::started() noexcept {
    next_pause_ = std::chrono::milliseconds(0);
    waited_ = std::chrono::milliseconds(0);
    lasting_ = false;
}

}  // namespace unitcheck
