#pragma once

// While a CatchFileSizeLimit lives, a write past RLIMIT_FSIZE (the user's `ulimit -f`, or a
// check's setrlimit) fails with EFBIG instead of killing the process with SIGXFSZ, so that a
// report it cuts is reported as not written. The handler does nothing; unlike SIG_IGN it is
// not inherited by the programs that checks start, which see SIGXFSZ as they normally would.

#include <signal.h>

namespace unitcheck {

class CatchFileSizeLimit {
  public:
    CatchFileSizeLimit() noexcept;
    ~CatchFileSizeLimit();
    CatchFileSizeLimit(const CatchFileSizeLimit&) = delete;
    CatchFileSizeLimit& operator=(const CatchFileSizeLimit&) = delete;

  private:
    struct sigaction previous_ {};
    bool installed_ = false;
};

}  // namespace unitcheck
