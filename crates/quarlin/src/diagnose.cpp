// diagnose_relocation: apply_relocation's tests told apart, read from the rule table that runs
// them, and the values a type accepts at a base.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quarlin/detail/relocation_rules.hpp"
#include "quarlin/failure.hpp"

namespace quarlin {
namespace {

using detail::FieldRule;

// A scaling that must divide exactly steps by the scale from the base; the run type's tests the
// value's own alignment and drops the difference's remainder, so it steps by 4 from the base
// rounded up, and its largest value is rounded down.
RelocationFailure accepted_values(const FieldRule& rule, std::uint32_t image_base,
                                  FailureReason reason) noexcept {
    const std::uint64_t base = image_base & rule.base_mask;
    const std::uint64_t largest_difference =
        rule.max << rule.shift | (rule.exact ? 0 : detail::low_bits(rule.shift));
    if (rule.exact) {
        return {reason, base, base + largest_difference, std::uint64_t{1} << rule.shift};
    }
    const std::uint64_t low = rule.value_align;
    return {reason, (base + low) & ~low, (base + largest_difference) & ~low, low + 1};
}

}  // namespace

std::optional<RelocationFailure> diagnose_relocation(std::size_t image_size, std::size_t offset,
                                                     std::uint32_t relocation, std::uint64_t value,
                                                     std::uint32_t image_base) {
    const FieldRule& rule = detail::rule_of(relocation);
    if (!rule.known) return RelocationFailure{FailureReason::unknown_type, 0, 0, 0};
    const auto failed = [&](FailureReason reason) {
        return std::optional(accepted_values(rule, image_base, reason));
    };
    const std::uint64_t base = image_base & rule.base_mask;
    if ((value & rule.value_align) != 0) return failed(FailureReason::misaligned);
    if (value < base) return failed(FailureReason::below_base);
    const std::uint64_t difference = value - base;
    if (rule.exact && (difference & detail::low_bits(rule.shift)) != 0)
        return failed(FailureReason::misaligned);
    if (difference >> rule.shift > rule.max) return failed(FailureReason::out_of_range);
    if (!detail::field_inside(rule, image_size, offset))
        return failed(FailureReason::outside_section);
    return std::nullopt;
}

}  // namespace quarlin
