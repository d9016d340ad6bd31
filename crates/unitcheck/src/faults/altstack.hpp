#pragma once

// Alternate signal stacks, on which a stack overflow can still be reported. The harness wraps
// pthread_create so that every thread of the process, those that checks start included, gets
// one before its start routine runs, kept until the thread has ended.

namespace unitcheck {

// Gives the calling thread an alternate signal stack unless it has one, until the thread ends.
// False when it has none afterwards (no memory).
bool ensure_alternate_stack() noexcept;

}  // namespace unitcheck
