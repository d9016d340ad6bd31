#pragma once

// Starting a check's thread or process again when the system refused it for want of processes,
// descriptors or memory and no running check will end to free any: a bounded wait with
// back-off, since such a shortage is often brief (a build's other processes ending).

#include <chrono>

namespace unitcheck {

// Whether a start refused with `error` (an errno value) may go through once others end.
bool short_of_resources(int error) noexcept;

struct Patience {
    std::chrono::milliseconds first_pause{1};
    std::chrono::milliseconds longest_pause{250};
    std::chrono::milliseconds bound{5000};  // waited at most for one shortage
};

// The waits of one run. Each pause doubles up to `longest_pause`; a shortage that outlasts
// `bound` is taken as lasting, and later refusals are not waited on until a start succeeds, so
// that it costs one bound, not one per check.
class StartRetry {
  public:
    explicit StartRetry(Patience patience) noexcept : patience_(patience) {}

    // After a refusal with nothing running: pauses and tells to try again, or tells to give up.
    bool pause_before_retry();
    // A start went through: the next shortage gets the whole bound again.
    void started() noexcept;

  private:
    Patience patience_;
    std::chrono::milliseconds next_pause_{0};
    std::chrono::milliseconds waited_{0};
    bool lasting_ = false;
};

}  // namespace unitcheck
