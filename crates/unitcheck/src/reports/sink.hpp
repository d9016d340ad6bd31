#pragma once

// Where the report's formatter writes: text gathered in a buffer on the stack and handed on in
// pieces to a drain (a descriptor through write(2), a string, a stream). With the descriptor's
// drain all of it is async-signal-safe, so the same formatter serves a signal handler.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace unitcheck {

class Sink {
  public:
    // Writes `bytes` on; what is written nowhere is dropped (the report's writer reports it).
    using Drain = void (*)(void* to, std::string_view bytes);

    Sink(Drain drain, void* to) noexcept : drain_(drain), to_(to) {}
    ~Sink() { flush(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    Sink& operator<<(std::string_view text);
    Sink& operator<<(std::uint64_t value);
    // `ns` nanoseconds as seconds with `decimals` (1 to 9) digits after the point, rounded;
    // a negative time as 0.
    void seconds(std::int64_t ns, int decimals);
    void flush();

  private:
    Drain drain_;
    void* to_;
    std::array<char, 4096> buffer_{};
    std::size_t used_ = 0;
};

// Drains for the sink: write(2) to the descriptor at `to` (an int), append to the std::string
// at `to`, write to the std::ostream at `to`.
void drain_to_fd(void* fd, std::string_view bytes);
void drain_to_string(void* text, std::string_view bytes);
void drain_to_stream(void* out, std::string_view bytes);

}  // namespace unitcheck
