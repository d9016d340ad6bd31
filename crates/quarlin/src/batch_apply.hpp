#pragma once

// apply_relocations with a kernel set given: the library passes the process's set, and the tests,
// the fuzzer and batch-bench each set the processor runs. One pass runs every entry's tests, then
// one writes every field with the writers the list's steps suit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "batch_kernel_set.hpp"
#include "batch_tests.hpp"
#include "batch_write.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin::detail {

// The index of the list's first entry with a byte in the image, if any; empty ranges share none.
// The addresses are compared as integers, since the two need not lie in one array.
inline std::optional<std::size_t> first_entry_in_image(
    std::span<const std::uint8_t> image, std::span<const Relocation> relocations) noexcept {
    const auto image_start = reinterpret_cast<std::uintptr_t>(image.data());
    const auto list_start = reinterpret_cast<std::uintptr_t>(relocations.data());
    if (image.empty() || relocations.empty() || list_start >= image_start + image.size() ||
        image_start >= list_start + relocations.size_bytes())
        return std::nullopt;
    return list_start < image_start ? (image_start - list_start) / sizeof(Relocation) : 0;
}

// The writing pass reads entries that an earlier entry may have rewritten after the tests passed
// them, so a list stored in its own image is refused before any test.
[[gnu::cold, gnu::noinline]] inline std::unexpected<BatchError> stored_in_image(std::size_t index) {
    return std::unexpected(BatchError{index, ElfError::link("relocation list overlaps section")});
}

[[gnu::cold, gnu::noinline]] inline std::unexpected<BatchError> failing_entry(
    std::size_t image_size, std::span<const Relocation> relocations, std::size_t index,
    std::uint32_t image_base) {
    const Relocation& r = relocations[index];
    auto result = tests_in_order(image_size, r.offset, r.type, r.value, image_base);
    return std::unexpected(BatchError{index, std::move(result).error()});
}

inline std::expected<void, BatchError> apply_with(const KernelSet& kernels,
                                                  std::span<std::uint8_t> image,
                                                  std::span<const Relocation> relocations,
                                                  std::uint32_t image_base) {
    if (const auto stored = first_entry_in_image(image, relocations)) [[unlikely]]
        return stored_in_image(*stored);
    const std::size_t failing =
        kernels.first_failing(checks_for(image.size(), image_base), relocations);
    if (failing < relocations.size()) [[unlikely]]
        return failing_entry(image.size(), relocations, failing, image_base);
    write_chosen(kernels, image, relocations, image_base);
    return {};
}

}  // namespace quarlin::detail
