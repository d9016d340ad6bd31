/*
 * Keeps a do-nothing SIGXFSZ handler installed for the lifetime of an object and puts the earlier
 * action back afterwards.
 */
#include "report_file/size_limit.hpp"

namespace unitcheck {
namespace {

void on_file_size_limit(int) {}

}  // namespace

CatchFileSizeLimit::CatchFileSizeLimit() noexcept {
    struct sigaction action {};
    action.sa_handler = on_file_size_limit;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    installed_ = sigaction(SIGXFSZ, &action, &previous_) == 0;
}

CatchFileSizeLimit::~CatchFileSizeLimit() {
    // If installing failed, previous_ holds no saved action to restore.
    if (installed_) sigaction(SIGXFSZ, &previous_, nullptr);
}

}  // namespace unitcheck
