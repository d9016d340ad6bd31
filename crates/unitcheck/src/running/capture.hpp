#pragma once

// Holding back what checks write. While a StreamCapture lives, std::cout, std::cerr and std::clog
// send what a thread writes to that thread's sink (set with ThreadSink) and, on threads without
// one, straight on to the buffers they had before.

#include <streambuf>
#include <string>

namespace unitcheck {

// Unbuffered, so that every write reaches the sink of the thread that made it.
class DispatchBuffer final : public std::streambuf {
  public:
    explicit DispatchBuffer(std::streambuf* original) noexcept : original_(original) {}
    std::streambuf* original() const noexcept { return original_; }

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize size) override;
    int sync() override;

  private:
    std::streambuf* original_;
};

// Replaces the buffers of std::cout, std::cerr and std::clog; the destructor puts them back.
class StreamCapture {
  public:
    StreamCapture();
    ~StreamCapture();
    // Puts the capture's buffers back into a stream whose buffer or state a check changed
    // (rdbuf, sync_with_stdio(false), a failed write), so that later checks are held back too.
    void reinstate() noexcept;
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

  private:
    DispatchBuffer out_;
    DispatchBuffer err_;
    DispatchBuffer log_;
};

// Makes `sink` the calling thread's sink while it lives (null: write straight through).
class ThreadSink {
  public:
    explicit ThreadSink(std::string* sink) noexcept;
    ~ThreadSink();
    ThreadSink(const ThreadSink&) = delete;
    ThreadSink& operator=(const ThreadSink&) = delete;

  private:
    std::string* previous_;
};

}  // namespace unitcheck
