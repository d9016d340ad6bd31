#pragma once

// Reads a fuzz input front to back as the parts of one case, shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quarlin::fuzzing {

// Past the end of the input every byte reads as zero, so a short input still decodes to a case
// and hand-made seeds stay a few bytes long.
class InputReader {
  public:
    InputReader(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const std::uint8_t first = rest_.front();
        rest_ = rest_.subspan(1);
        return first;
    }

    // `count` bytes as a little-endian number.
    std::uint64_t little_endian(unsigned count) {
        std::uint64_t result = 0;
        for (unsigned i = 0; i < count; ++i) result |= std::uint64_t(byte()) << (8 * i);
        return result;
    }

    // A byte read as a two's-complement step, for offsets around an anchor value.
    std::int64_t signed_byte() { return std::int8_t(byte()); }

    std::span<const std::uint8_t> rest() const { return rest_; }

  private:
    std::span<const std::uint8_t> rest_;
};

// Lower-case hexadecimal without leading zeros, built digit by digit for the diagnostics and
// the expected messages.
inline std::string hex(std::uint64_t value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[value % 16]);
        value /= 16;
    } while (value != 0);
    return digits;
}

inline std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t b : bytes) {
        if (!text.empty()) text += ' ';
        text += "0123456789abcdef"[b / 16];
        text += "0123456789abcdef"[b % 16];
    }
    return text;
}

}  // namespace quarlin::fuzzing
