// The C API for why entries fail: diagnose_relocation as a struct, the failure lines with
// snprintf's contract, and each failing entry of a plain list with its message.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "batch_failures.hpp"
#include "c_api_lists.hpp"
#include "c_call.hpp"
#include "failure_line.hpp"
#include "quarlin/quarlin.h"
#include "quarlin/quarlin.hpp"

namespace {

using namespace quarlin::detail;
using quarlin::FailureReason;
using quarlin::Relocation;

static_assert(QUARLIN_FAILURE_UNKNOWN_TYPE == int(FailureReason::unknown_type) + 1 &&
                  QUARLIN_FAILURE_OUTSIDE_SECTION == int(FailureReason::outside_section) + 1 &&
                  QUARLIN_FAILURE_MISALIGNED == int(FailureReason::misaligned) + 1 &&
                  QUARLIN_FAILURE_BELOW_BASE == int(FailureReason::below_base) + 1 &&
                  QUARLIN_FAILURE_OUT_OF_RANGE == int(FailureReason::out_of_range) + 1,
              "the C constants follow the enum's order from 1");
// The layout an FFI declares by hand on 64-bit targets.
static_assert(sizeof(struct quarlin_relocation_failure) == 32 &&
              offsetof(struct quarlin_relocation_failure, min_value) == 8 &&
              offsetof(struct quarlin_relocation_failure, alignment) == 24);

// The refusals of a caller's text buffer: no messages, since these calls take no error.
inline constexpr Refusals text_refusals = {"null buffer with nonzero capacity", "",
                                           "buffer capacity above PTRDIFF_MAX",
                                           "buffer ends past the end of the address space"};

// snprintf's contract for a line that is never longer than an int holds.
int hand_over(const FailureLine& line, char* buffer, std::size_t capacity) noexcept {
    if (capacity != 0) {
        const std::size_t copied = std::min(line.view().size(), capacity - 1);
        std::copy_n(line.view().data(), copied, buffer);
        buffer[copied] = '\0';
    }
    return int(line.view().size());
}

}  // namespace

extern "C" {

int quarlin_diagnose_relocation(size_t image_size, size_t offset, uint32_t type, uint64_t value,
                                uint32_t image_base,
                                struct quarlin_relocation_failure* out) noexcept {
    if (out == nullptr) return -1;
    const std::optional<quarlin::RelocationFailure> failure =
        quarlin::diagnose_relocation(image_size, offset, type, value, image_base);
    if (!failure) return 0;
    *out = {.reason = int(failure->reason) + 1,
            .min_value = failure->min_value,
            .max_value = failure->max_value,
            .alignment = failure->alignment};
    return 1;
}

int quarlin_describe_relocation_failure(size_t image_size, size_t offset, uint32_t type,
                                        uint64_t value, uint32_t image_base, char* buffer,
                                        size_t capacity) noexcept {
    if (!refusal(CBuffer{buffer, capacity, 1, text_refusals}).empty()) return -1;
    FailureLine line;
    describe_into(line, image_size, offset, type, value, image_base);
    return hand_over(line, buffer, capacity);
}

int quarlin_describe_rel_relocation_failure(const uint8_t* image, size_t image_size, size_t offset,
                                            uint32_t type, uint64_t value, uint32_t image_base,
                                            char* buffer, size_t capacity) noexcept {
    if (!refusal({image_buffer(image, image_size), CBuffer{buffer, capacity, 1, text_refusals}})
             .empty())
        return -1;
    // The line is made whole before the buffer is written, which may share bytes with the image.
    FailureLine line;
    describe_rel_into(line, {image, image_size}, offset, type, value, image_base);
    return hand_over(line, buffer, capacity);
}

int quarlin_each_failure(size_t image_size, const quarlin_relocation* list, size_t count,
                         uint32_t image_base,
                         int (*fn)(void* context, size_t index, const quarlin_error* error),
                         void* context, quarlin_error* error) noexcept {
    if (refused(error, {list_buffer(list, count)})) return 1;
    const auto relocations = c_relocations(list, count);
    return report_each(
        fn, context, error, relocations,
        [&](auto&& failing) {
            each_failing(checks_for(image_size, image_base), relocations, failing);
        },
        [&](const Relocation& entry) {
            return tests_in_order(image_size, entry.offset, entry.type, entry.value, image_base);
        });
}

}  // extern "C"
