// The failures of apply_relocation: the type's tests one by one, and the formatted messages.

#include <charconv>
#include <string>
#include <string_view>

#include "quarlin/detail/failures.hpp"
#include "quarlin/detail/relocation_rules.hpp"

namespace quarlin::detail {
namespace {

// Room for the longest number either message carries: 20 decimal digits of a 64-bit value.
constexpr std::size_t max_digits = 20;

// Only base 10 and 16 are passed, and 64 bits need at most 20 or 16 digits, so the conversion
// cannot run out of room; a smaller base such as 2 could. to_chars writes no terminator, hence the
// append up to `end`.
void append_number(std::string& message, std::uint64_t number, int base) {
    char digits[max_digits];
    const auto end = std::to_chars(digits, digits + max_digits, number, base).ptr;
    message.append(digits, end);
}

}  // namespace

// Reserving for the longest number up front lets both appends share one allocation. Type
// 4294967295 ends the text with those ten digits.
Failure unknown_relocation(std::uint32_t relocation) {
    constexpr std::string_view text = "unknown Dazodavu relocation ";
    std::string message;
    message.reserve(text.size() + max_digits);
    message.append(text);
    append_number(message, relocation, 10);
    return Failure(ElfError::link(std::move(message)));
}

// The type is printed in decimal, the value in hex without padding. Which value appears depends on
// the test that failed: the raw one, the difference from the base, or the scaled one.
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

// The order decides which failure is reported when several tests would fail. check_relocations
// calls error() on this result without looking first, so each entry the batch tests reject must be
// rejected here too.
Result<void> tests_in_order(std::size_t image_size, std::size_t offset, std::uint32_t relocation,
                            std::uint64_t value, std::uint32_t image_base) {
    // The lookup comes before the `known` test, so rule_of has to return a rule for unknown
    // numbers as well.
    const FieldRule& rule = rule_of(relocation);
    if (!rule.known) return unknown_relocation(relocation);
    // A zero mask makes the base 0, and the value is then taken as absolute.
    const std::uint64_t base = image_base & rule.base_mask;
    // Rejecting value < base first keeps the unsigned subtraction below from wrapping to a huge
    // difference.
    if ((value & rule.value_align) != 0 || value < base) return unrepresentable(relocation, value);
    const std::uint64_t diff = value - base;
    // An exact rule refuses a difference whose low bits the shift would drop. With a shift of 2,
    // 0x4000 scales to 0x1000 and loses nothing.
    if (rule.exact && (diff & low_bits(rule.shift)) != 0) return unrepresentable(relocation, diff);
    const std::uint64_t scaled = diff >> rule.shift;
    if (scaled > rule.max) return unrepresentable(relocation, scaled);
    // The place is tested last, so a bad value at a bad offset is reported as a bad value.
    if (!field_inside(rule, image_size, offset)) {
        return rule.offset_reports_value ? unrepresentable(relocation, value) : outside_section();
    }
    return {};
}

}  // namespace quarlin::detail
