#pragma once

// Inline bodies of relocation_info and relocation_kind: both read the rule table that
// apply_relocation runs, so a type's description cannot drift from what it does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quarlin/detail/relocation_rules.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin {

constexpr std::optional<RelocationInfo> relocation_info(std::uint32_t relocation) {
    const detail::FieldRule& rule = detail::rule_of(relocation);
    if (!rule.known) return std::nullopt;
    return RelocationInfo{.kind = RelocationKind(relocation),
                          .name = rule.name,
                          .width = rule.width,
                          .mask = ~rule.keep,
                          .scale = std::uint32_t{1} << rule.shift,
                          .image_relative = rule.base_mask != 0,
                          .max_value = rule.max << rule.shift};
}

constexpr std::optional<RelocationKind> relocation_kind(std::string_view name) {
    for (std::size_t type = 0; type < detail::rule_count; ++type) {
        if (detail::rules[type].known && detail::rules[type].name == name)
            return RelocationKind(type);
    }
    return std::nullopt;
}

// relocation_kinds lists the rows of the table that are known, in their order.
static_assert([] {
    std::size_t next = 0;
    for (std::size_t type = 0; type < detail::rule_count; ++type) {
        if (!detail::rules[type].known) continue;
        if (next == relocation_kinds.size() || relocation_kinds[next] != RelocationKind(type))
            return false;
        ++next;
    }
    return next == relocation_kinds.size();
}());

}  // namespace quarlin
