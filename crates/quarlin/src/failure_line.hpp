#pragma once

// The failure lines for people, written into a fixed buffer so that the C API hands them out
// without allocating; describe_relocation_failure copies them into a string.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quarlin::detail {

// Room for the longest line: a 17-character kind name and three 64-bit numbers in hex.
class FailureLine {
  public:
    std::string_view view() const noexcept { return {chars_.data(), size_}; }
    bool empty() const noexcept { return size_ == 0; }

    void put(std::string_view text) noexcept {
        size_ = std::size_t(std::ranges::copy(text, chars_.data() + size_).out - chars_.data());
    }
    void put_number(std::uint64_t number, int base) noexcept {
        char* const end = chars_.data() + chars_.size();
        size_ = std::size_t(std::to_chars(chars_.data() + size_, end, number, base).ptr -
                            chars_.data());
    }
    void put_hex(std::uint64_t number) noexcept {
        put("0x");
        put_number(number, 16);
    }

  private:
    std::array<char, 160> chars_{};
    std::size_t size_ = 0;
};

// The line of an entry that apply_relocation rejects; left empty when it passes.
void describe_into(FailureLine& line, std::size_t image_size, std::size_t offset,
                   std::uint32_t relocation, std::uint64_t value,
                   std::uint32_t image_base) noexcept;

// The line of a REL entry (value = S) that apply_rel_relocations rejects; empty when it passes.
void describe_rel_into(FailureLine& line, std::span<const std::uint8_t> image, std::size_t offset,
                       std::uint32_t relocation, std::uint64_t value,
                       std::uint32_t image_base) noexcept;

}  // namespace quarlin::detail
