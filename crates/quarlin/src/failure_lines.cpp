// The failure lines for people: the reason diagnose_relocation finds, worded with the entry and
// the values its type accepts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "failure_line.hpp"
#include "quarlin/detail/relocation_rules.hpp"
#include "quarlin/failure.hpp"
#include "quarlin/relocation.hpp"
#include "rel_pass.hpp"

namespace quarlin {
namespace detail {
namespace {

// "Abs32 at offset 0x10: ", or "type 18 at offset 0x10: " for a number no kind has.
void put_entry(FailureLine& line, std::size_t offset, std::uint32_t relocation) noexcept {
    // rule_of answers for a number no kind has as well, with a rule whose known is false, so the
    // name is read only after that test.
    const FieldRule& rule = rule_of(relocation);
    if (rule.known) {
        line.put(rule.name);
    } else {
        line.put("type ");
        line.put_number(relocation, 10);
    }
    line.put(" at offset ");
    line.put_hex(offset);
    line.put(": ");
}

// Continues the line after put_entry's ": ". The failure must come from diagnose_relocation on the
// same arguments, since the wording mixes its alignment and limits with the rule, value and base
// given here. For a REL entry the value is already S + A.
void put_reason(FailureLine& line, const RelocationFailure& failure, std::size_t image_size,
                std::uint32_t relocation, std::uint64_t value, std::uint32_t image_base) noexcept {
    const FieldRule& rule = rule_of(relocation);
    // Each case returns from the function and there is no default, so a reason without a case
    // would leave the line ending at the entry's ": ".
    switch (failure.reason) {
        case FailureReason::unknown_type:
            return line.put("unknown Dazodavu relocation type");
        case FailureReason::outside_section:
            // A 4-byte field at offset 0xE of a 0x10-byte image would cover bytes 0xE to 0x11,
            // giving "the 4-byte field ends past the 0x10-byte section".
            line.put("the ");
            line.put_number(rule.width, 10);
            line.put("-byte field ends past the ");
            line.put_hex(image_size);
            return line.put("-byte section");
        case FailureReason::misaligned:
            line.put("value ");
            line.put_hex(value);
            line.put(" is not a multiple of ");
            line.put_number(failure.alignment, 10);
            // Only an exact scaling of a difference steps from the base; the run type's alignment
            // is the value's own.
            if (rule.exact && rule.base_mask != 0) {
                line.put(" from the image base ");
                line.put_hex(image_base & rule.base_mask);
            }
            return;
        case FailureReason::below_base:
            line.put("value ");
            line.put_hex(value);
            line.put(" is below the image base ");
            // The base is shown under the rule's mask, as the tests subtract it, so it can differ
            // from the image_base passed in.
            return line.put_hex(image_base & rule.base_mask);
        case FailureReason::out_of_range:
            line.put("value ");
            line.put_hex(value);
            line.put(" is not in [");
            line.put_hex(failure.min_value);
            line.put(", ");
            line.put_hex(failure.max_value);
            return line.put("]");
    }
}

}  // namespace

// Leaves the line untouched when the entry passes, which is how the public functions come to
// return an empty string for it.
void describe_into(FailureLine& line, std::size_t image_size, std::size_t offset,
                   std::uint32_t relocation, std::uint64_t value,
                   std::uint32_t image_base) noexcept {
    const std::optional<RelocationFailure> failure =
        diagnose_relocation(image_size, offset, relocation, value, image_base);
    if (!failure) return;
    put_entry(line, offset, relocation);
    put_reason(line, *failure, image_size, relocation, value, image_base);
}

// Takes its steps in the order of rel_tests_in_order, so that the line names the same failure as
// the error does. The image must still hold the addend: once the field is written, its content is
// no longer A.
void describe_rel_into(FailureLine& line, std::span<const std::uint8_t> image, std::size_t offset,
                       std::uint32_t relocation, std::uint64_t value,
                       std::uint32_t image_base) noexcept {
    const std::optional<std::uint64_t> addend = rel_addend(image, offset, relocation);
    // With no addend the type is rejected or the field lies outside the image, and either fails
    // for S alone, so the plain wording fits.
    if (!addend) return describe_into(line, image.size(), offset, relocation, value, image_base);
    const std::uint64_t sum = value + *addend;
    // Unsigned addition wraps: 0xFFFFFFFFFFFFFFFF plus 1 gives 0, below the value, while an addend
    // of 0 gives an equal sum and goes on to the tests.
    if (sum >= value) return describe_into(line, image.size(), offset, relocation, sum, image_base);
    put_entry(line, offset, relocation);
    // The operands are shown because the wrapped sum would mislead.
    line.put("value ");
    line.put_hex(value);
    line.put(" plus addend ");
    line.put_hex(*addend);
    line.put(" overflows");
}

}  // namespace detail

std::string describe_relocation_failure(std::size_t image_size, std::size_t offset,
                                        std::uint32_t relocation, std::uint64_t value,
                                        std::uint32_t image_base) {
    detail::FailureLine line;
    detail::describe_into(line, image_size, offset, relocation, value, image_base);
    return std::string(line.view());
}

std::string describe_rel_relocation_failure(std::span<const std::uint8_t> image, std::size_t offset,
                                            std::uint32_t relocation, std::uint64_t value,
                                            std::uint32_t image_base) {
    detail::FailureLine line;
    detail::describe_rel_into(line, image, offset, relocation, value, image_base);
    return std::string(line.view());
}

}  // namespace quarlin
