// apply_rel_relocations and check_rel_relocations: one pass that reads every addend from the image
// as it was and runs every entry's tests on S + A, keeping the sums, then the plain batch applied
// to those sums a slice at a time, each slice already known to pass.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "failure_line.hpp"
#include "quarlin/detail/failures.hpp"
#include "quarlin/rel_relocations.hpp"
#include "rel_pass.hpp"

namespace quarlin {
namespace detail {
namespace {

[[gnu::cold, gnu::noinline]] Failure addend_overflow(std::uint64_t value, std::uint64_t addend) {
    FailureLine line;
    line.put("relocation value ");
    line.put_hex(value);
    line.put(" plus addend ");
    line.put_hex(addend);
    line.put(" overflows");
    return Failure(ElfError::link(std::string(line.view())));
}

}  // namespace

Result<void> rel_tests_in_order(std::span<const std::uint8_t> image, const Relocation& entry,
                                std::uint32_t image_base) {
    const std::optional<std::uint64_t> addend = rel_addend(image, entry.offset, entry.type);
    // A field that cannot be read fails for S too: its type is rejected or its offset is.
    if (!addend)
        return tests_in_order(image.size(), entry.offset, entry.type, entry.value, image_base);
    const std::uint64_t sum = entry.value + *addend;
    if (sum < entry.value) return addend_overflow(entry.value, *addend);
    return tests_in_order(image.size(), entry.offset, entry.type, sum, image_base);
}

}  // namespace detail

namespace {

// Lists up to this long keep their sums on the stack.
constexpr std::size_t stack_sums = 1024;
// Entries handed to apply_relocations at a time, copied with their sums.
constexpr std::size_t slice_size = 256;

// The index of the list's first entry with a byte in the image, if any; empty ranges share none.
std::optional<std::size_t> first_entry_in_image(std::span<const std::uint8_t> image,
                                                std::span<const Relocation> relocations) noexcept {
    const auto image_start = reinterpret_cast<std::uintptr_t>(image.data());
    const auto list_start = reinterpret_cast<std::uintptr_t>(relocations.data());
    if (image.empty() || relocations.empty() || list_start >= image_start + image.size() ||
        image_start >= list_start + relocations.size_bytes())
        return std::nullopt;
    return list_start < image_start ? (image_start - list_start) / sizeof(Relocation) : 0;
}

// The refusal apply_relocations gives a list stored in its own image: the writes would change
// entries, and here addends, still to be read.
[[gnu::cold, gnu::noinline]] std::unexpected<BatchError> stored_in_image(std::size_t index) {
    return std::unexpected(BatchError{index, ElfError::link("relocation list overlaps section")});
}

[[gnu::cold, gnu::noinline]] std::optional<BatchError> first_failure(
    std::span<const std::uint8_t> image, std::span<const Relocation> relocations, std::size_t start,
    std::uint32_t image_base) {
    for (std::size_t i = start; i < relocations.size(); ++i) {
        auto result = detail::rel_tests_in_order(image, relocations[i], image_base);
        if (!result) return BatchError{i, std::move(result).error()};
    }
    return std::nullopt;
}

[[gnu::cold, gnu::noinline]] BatchError failure_at(std::span<const std::uint8_t> image,
                                                   std::span<const Relocation> relocations,
                                                   std::size_t index, std::uint32_t image_base) {
    return {index, detail::rel_tests_in_order(image, relocations[index], image_base).error()};
}

}  // namespace

std::expected<void, BatchError> apply_rel_relocations(std::span<std::uint8_t> image,
                                                      std::span<const Relocation> relocations,
                                                      std::uint32_t image_base) {
    if (const auto stored = first_entry_in_image(image, relocations)) [[unlikely]]
        return stored_in_image(*stored);
    std::array<std::uint64_t, stack_sums> on_stack;
    std::unique_ptr<std::uint64_t[]> on_heap;
    std::uint64_t* sums = on_stack.data();
    if (relocations.size() > on_stack.size()) {
        on_heap = std::make_unique_for_overwrite<std::uint64_t[]>(relocations.size());
        sums = on_heap.get();
    }
    // Every addend is read before any field is written, so each is the image's as it was.
    const detail::RelRows rows = detail::rel_rows(image.size(), image_base);
    const detail::Windows windows(image);
    for (std::size_t start = 0; start < relocations.size(); start += detail::rel_block_size) {
        const auto block = relocations.subspan(
            start, std::min(detail::rel_block_size, relocations.size() - start));
        if (!detail::rel_block_passes<true>(rows, windows, block, sums + start)) [[unlikely]] {
            if (auto failure = first_failure(image, relocations, start, image_base))
                return std::unexpected(std::move(*failure));
        }
    }
    std::array<Relocation, slice_size> slice;
    for (std::size_t start = 0; start < relocations.size(); start += slice_size) {
        const std::size_t length = std::min(slice_size, relocations.size() - start);
        for (std::size_t i = 0; i < length; ++i) {
            const Relocation& r = relocations[start + i];
            slice[i] = {r.offset, r.type, sums[start + i]};
        }
        // Every entry has passed its tests, and the slice lies on this stack, not in the image.
        (void)apply_relocations(image, std::span(slice).first(length), image_base);
    }
    return {};
}

std::vector<BatchError> check_rel_relocations(std::span<const std::uint8_t> image,
                                              std::span<const Relocation> relocations,
                                              std::uint32_t image_base, std::size_t limit) {
    std::vector<BatchError> failures;
    if (limit == 0) return failures;
    detail::each_rel_failing(image, relocations, image_base, [&](std::size_t index) {
        failures.push_back(failure_at(image, relocations, index, image_base));
        return failures.size() < limit;
    });
    return failures;
}

}  // namespace quarlin
