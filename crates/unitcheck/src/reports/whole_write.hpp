#pragma once

// Output that reaches a file descriptor in whole pieces. Each flush of a WholeWriteBuffer is one
// write(2) of all written since the last, so a report line cannot be cut by what other threads
// write to the same descriptor meanwhile (C stdio, threads that a check started).

#include <span>
#include <streambuf>
#include <string>

namespace unitcheck {

// Writes all of `bytes` to `fd`, going on after partial writes and EINTR; whether all went.
// Async-signal-safe.
bool write_all(int fd, std::span<const char> bytes) noexcept;

// Holds what is written until the stream is flushed; a failed write fails the flush.
class WholeWriteBuffer final : public std::streambuf {
  public:
    explicit WholeWriteBuffer(int fd) noexcept : fd_(fd) {}

    // The errno of the first write that failed, 0 while none has.
    int error() const noexcept { return error_; }

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize size) override;
    int sync() override;

  private:
    void start_piece();

    int fd_;
    int error_ = 0;
    std::string pending_;
};

}  // namespace unitcheck
