// The C API for testing entries without an image and for describing the types: the check
// functions share apply_relocations' test pass, and the descriptions read the rule table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "batch_failures.hpp"
#include "c_api_lists.hpp"
#include "c_call.hpp"
#include "quarlin/quarlin.h"
#include "quarlin/quarlin.hpp"

namespace {

using namespace quarlin::detail;
using quarlin::Relocation;

// quarlin_relocation_info hands out a type's name as a C string: the view must end where a NUL
// follows, which the string literals of the table give.
static_assert([] {
    for (const FieldRule& rule : rules)
        if (rule.known && rule.name.data()[rule.name.size()] != '\0') return false;
    return true;
}());

// The layout an FFI declares by hand, as the README gives it for 64-bit targets.
static_assert(sizeof(struct quarlin_relocation_info) == 48 &&
              alignof(struct quarlin_relocation_info) == 8);
static_assert(offsetof(struct quarlin_relocation_info, name) == 8);
static_assert(offsetof(struct quarlin_relocation_info, scale) == 32);
static_assert(offsetof(struct quarlin_relocation_info, image_relative) == 36);
static_assert(offsetof(struct quarlin_relocation_info, max_value) == 40);

constexpr std::string_view failed_overlaps = "failed indices overlap the list";

}  // namespace

extern "C" {

int quarlin_check_relocation(size_t image_size, size_t offset, uint32_t type, uint64_t value,
                             uint32_t image_base, quarlin_error* error) noexcept {
    return guarded(error, [&] {
        return deliver(quarlin::check_relocation(image_size, offset, type, value, image_base),
                       error);
    });
}

int quarlin_check_relocations(size_t image_size, const quarlin_relocation* list, size_t count,
                              uint32_t image_base, size_t* failed, size_t capacity,
                              size_t* failed_count, quarlin_error* error) noexcept {
    // `*failed_count` and `*error` are written once the list is read and `failed` may not share a
    // byte with it, so nothing the call writes changes an entry still to be tested.
    const auto refuse = [&](std::string_view why) {
        if (failed_count != nullptr) *failed_count = 0;
        return fail(error, why);
    };
    const CBuffer entries = list_buffer(list, count), indices = failed_buffer(failed, capacity);
    if (const std::string_view why = refusal({entries, indices}); !why.empty()) return refuse(why);
    // An index written over an entry not yet tested would change what is tested.
    if (share_bytes(entries, indices)) return refuse(failed_overlaps);
    const std::span relocations(reinterpret_cast<const Relocation*>(list), count);
    const FoundFailures found = collect_failing(
        [&](auto&& failing) {
            each_failing(checks_for(image_size, image_base), relocations, failing);
        },
        failed, capacity);
    if (failed_count != nullptr) *failed_count = found.count;
    if (found.count == 0) return 0;
    const Relocation& r = relocations[found.first];
    return guarded(error, [&] {
        return deliver(tests_in_order(image_size, r.offset, r.type, r.value, image_base), error);
    });
}

int quarlin_relocation_info(uint32_t type, struct quarlin_relocation_info* info) noexcept {
    const std::optional<quarlin::RelocationInfo> found = quarlin::relocation_info(type);
    if (!found || info == nullptr) return 1;
    *info = {.type = type,
             .name = found->name.data(),
             .width = found->width,
             .mask = found->mask,
             .scale = found->scale,
             .image_relative = found->image_relative ? 1 : 0,
             .max_value = found->max_value};
    return 0;
}

int quarlin_relocation_kind(const char* name, uint32_t* type) noexcept {
    if (name == nullptr || type == nullptr) return 1;
    const std::optional<quarlin::RelocationKind> kind = quarlin::relocation_kind(name);
    if (!kind) return 1;
    *type = std::uint32_t(*kind);
    return 0;
}

const char* quarlin_version(void) noexcept {
    return QUARLIN_VERSION_STRING;
}

}  // extern "C"
