// The C API for REL lists: the buffers refused as for the plain lists, then the C++ REL functions
// and their shared pass.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "c_api_lists.hpp"
#include "c_call.hpp"
#include "quarlin/quarlin.h"
#include "quarlin/quarlin.hpp"
#include "rel_pass.hpp"

namespace {

using namespace quarlin::detail;
using quarlin::Relocation;

constexpr std::string_view failed_overlaps_list = "failed indices overlap the list";
constexpr std::string_view failed_overlaps_image = "failed indices overlap the image";

}  // namespace

extern "C" {

int quarlin_apply_rel_relocations(uint8_t* image, size_t size, const quarlin_relocation* list,
                                  size_t count, uint32_t image_base, size_t* failed_index,
                                  quarlin_error* error) noexcept {
    if (refused(error, {image_buffer(image, size), list_buffer(list, count)})) return 1;
    return guarded(error, [&] {
        auto applied =
            quarlin::apply_rel_relocations({image, size}, c_relocations(list, count), image_base);
        if (applied) return 0;
        if (failed_index != nullptr) *failed_index = applied.error().index;
        return fail(error, applied.error().error.message());
    });
}

int quarlin_check_rel_relocations(const uint8_t* image, size_t image_size,
                                  const quarlin_relocation* list, size_t count, uint32_t image_base,
                                  size_t* failed, size_t capacity, size_t* failed_count,
                                  quarlin_error* error) noexcept {
    // An index written over an entry or an addend not yet read would change what is tested.
    const auto refuse = [&](std::string_view why) {
        if (failed_count != nullptr) *failed_count = 0;
        return fail(error, why);
    };
    const CBuffer bytes = image_buffer(image, image_size), entries = list_buffer(list, count),
                  indices = failed_buffer(failed, capacity);
    if (const std::string_view why = refusal({bytes, entries, indices}); !why.empty())
        return refuse(why);
    if (share_bytes(entries, indices)) return refuse(failed_overlaps_list);
    if (share_bytes(bytes, indices)) return refuse(failed_overlaps_image);
    const std::span<const std::uint8_t> section(image, image_size);
    const auto relocations = c_relocations(list, count);
    const FoundFailures found = collect_failing(
        [&](auto&& failing) { each_rel_failing(section, relocations, image_base, failing); },
        failed, capacity);
    if (failed_count != nullptr) *failed_count = found.count;
    if (found.count == 0) return 0;
    return guarded(error, [&] {
        return deliver(rel_tests_in_order(section, relocations[found.first], image_base), error);
    });
}

int quarlin_each_rel_failure(const uint8_t* image, size_t image_size,
                             const quarlin_relocation* list, size_t count, uint32_t image_base,
                             int (*fn)(void* context, size_t index, const quarlin_error* error),
                             void* context, quarlin_error* error) noexcept {
    if (refused(error, {image_buffer(image, image_size), list_buffer(list, count)})) return 1;
    const std::span<const std::uint8_t> section(image, image_size);
    const auto relocations = c_relocations(list, count);
    return report_each(
        fn, context, error, relocations,
        [&](auto&& failing) { each_rel_failing(section, relocations, image_base, failing); },
        [&](const Relocation& entry) { return rel_tests_in_order(section, entry, image_base); });
}

}  // extern "C"
