/*
 * Gathers text in a fixed buffer and hands it to the drain when more arrives at a full one, on
 * flush, or at destruction. Numbers become digits on the stack and take the same text path, so
 * formatting itself allocates nothing. A long text goes out in several pieces.
 */
#include "reports/sink.hpp"

#include <span>

#include "reports/whole_write.hpp"

namespace unitcheck {
namespace {

constexpr std::int64_t ns_per_second = 1'000'000'000;

}  // namespace

Sink& Sink::operator<<(std::string_view text) {
    while (!text.empty()) {
        if (used_ == buffer_.size()) flush();
        const std::size_t part = std::min(text.size(), buffer_.size() - used_);
        text.copy(buffer_.data() + used_, part);
        used_ += part;
        text.remove_prefix(part);
    }
    return *this;
}

Sink& Sink::operator<<(std::uint64_t value) {
    // Twenty digits hold the largest 64-bit value, and the do-while still yields one digit for 0.
    std::array<char, 20> digits{};
    std::size_t at = digits.size();
    do {
        digits[--at] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return *this << std::string_view(digits.data() + at, digits.size() - at);
}

void Sink::seconds(std::int64_t ns, int decimals) {
    std::uint64_t unit = ns_per_second;
    std::uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i) unit /= 10, scale *= 10;
    // Adding half a unit rounds: 1'996'000'000 ns with 2 decimals gives 200 units, printed as
    // 2.00.
    const std::uint64_t units = (std::uint64_t(std::max<std::int64_t>(ns, 0)) + unit / 2) / unit;
    *this << units / scale << ".";
    std::uint64_t fraction = units % scale;
    // Starting from the highest decimal place keeps leading zeros: 5 of 100 prints as 05.
    for (std::uint64_t digit = scale / 10; digit > 0; digit /= 10) {
        *this << std::string_view(&"0123456789"[fraction / digit], 1);
        fraction %= digit;
    }
}

void Sink::flush() {
    if (used_ > 0) drain_(to_, std::string_view(buffer_.data(), used_));
    used_ = 0;
}

void drain_to_fd(void* fd, std::string_view bytes) {
    (void)write_all(*static_cast<const int*>(fd), std::span(bytes.data(), bytes.size()));
}

void drain_to_string(void* text, std::string_view bytes) {
    static_cast<std::string*>(text)->append(bytes);
}

void drain_to_stream(void* out, std::string_view bytes) {
    static_cast<std::ostream*>(out)->write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace unitcheck
