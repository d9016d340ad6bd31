#pragma once

// Containing checks that would end the whole process. While a FaultGuard lives, a fatal signal
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, a stack overflow among them), exit or quick_exit,
// or std::terminate ends the run the same way: the running checks named on standard error, the
// report so far on standard output, status 101. SIGINT, SIGTERM, SIGHUP and SIGQUIT (unless
// ignored when the guard is made) end it so too from a thread of the guard's own, with status
// 128 + the signal; a second one cuts the report short at the end of a line. This is the
// harness's process-wide state (with
// the pthread_create wrapper of altstack.hpp): one guard at a time, since runs do not nest.
// Limits: the signal handlers only write(2) bytes prepared beforehand and _exit, taking no lock
// and allocating nothing, so a thread that crashed holding the allocator's or stdio's lock cannot
// stop them; for that they leave out the running checks' held-back output and stdio's buffers.
// Only the process that made the guard reports: in a process that a check forked, the hooks let
// exit go on, and a fatal signal or an interrupt kills it as if no handler were there.

#include <cstddef>
#include <optional>
#include <thread>

#include "report_file/report_file.hpp"
#include "reports/ledger.hpp"

namespace unitcheck {

// Where the last report goes: a descriptor, or with --logfile the file, finished after.
struct ReportTarget {
    int fd;
    ReportFile* logfile;  // null without --logfile
};

class FaultGuard {
  public:
    FaultGuard(Ledger& ledger, ReportTarget target);
    ~FaultGuard();
    FaultGuard(const FaultGuard&) = delete;
    FaultGuard& operator=(const FaultGuard&) = delete;

  private:
    std::thread interrupter_;  // here, not in the process-wide state, which a forked child ends
};

// Marks the calling thread as running check `index` of `ledger`, for the ledger and for blame,
// until the thread has ended (its thread_local objects destroyed too), and gives it an alternate
// signal stack, on which a stack overflow can still be reported.
class CheckThread {
  public:
    CheckThread(Ledger& ledger, std::size_t index) noexcept;
    ~CheckThread();
    CheckThread(const CheckThread&) = delete;
    CheckThread& operator=(const CheckThread&) = delete;

  private:
    bool at_thread_end_;
};

// Ends the run of the active guard now, blaming check `culprit`, and exits with 101. Whoever
// comes second waits for the first to end the process.
[[noreturn]] void end_run(std::size_t culprit, const Ending& ending) noexcept;

}  // namespace unitcheck
