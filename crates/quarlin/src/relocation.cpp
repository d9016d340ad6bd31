// The formatted failures of apply_relocation.

#include <charconv>
#include <string>
#include <string_view>

#include "quarlin/detail/failures.hpp"

namespace quarlin::detail {
namespace {

// Room for the longest number either message carries: 20 decimal digits of a 64-bit value.
constexpr std::size_t max_digits = 20;

void append_number(std::string& message, std::uint64_t number, int base) {
    char digits[max_digits];
    const auto end = std::to_chars(digits, digits + max_digits, number, base).ptr;
    message.append(digits, end);
}

}  // namespace

Failure unknown_relocation(std::uint32_t relocation) {
    constexpr std::string_view text = "unknown Dazodavu relocation ";
    std::string message;
    message.reserve(text.size() + max_digits);
    message.append(text);
    append_number(message, relocation, 10);
    return Failure(ElfError::link(std::move(message)));
}

Failure unrepresentable(std::uint32_t relocation, std::uint64_t value) {
    constexpr std::string_view head = "unrepresentable relocation type ";
    constexpr std::string_view middle = " value 0x";
    std::string message;
    message.reserve(head.size() + middle.size() + 2 * max_digits);
    message.append(head);
    append_number(message, relocation, 10);
    message.append(middle);
    append_number(message, value, 16);
    return Failure(ElfError::link(std::move(message)));
}

}  // namespace quarlin::detail
