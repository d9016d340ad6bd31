// apply_relocations: one pass that runs every entry's tests, then one that writes every field with
// the writer the list's steps suit, both from the process's kernel set (batch_kernels.hpp). The
// tests look the type up in a table built for the call instead of switching on it, since a mixed
// list makes a switch mispredict on nearly every entry.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>

#include "batch_kernels.hpp"
#include "batch_tests.hpp"
#include "batch_write.hpp"
#include "debug_form.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin {
namespace {

// The index of the list's first entry with a byte in the image, if any; empty ranges share none.
// The addresses are compared as integers, since the two need not lie in one array.
std::optional<std::size_t> first_entry_in_image(std::span<const std::uint8_t> image,
                                                std::span<const Relocation> relocations) noexcept {
    const auto image_start = reinterpret_cast<std::uintptr_t>(image.data());
    const auto list_start = reinterpret_cast<std::uintptr_t>(relocations.data());
    if (image.empty() || relocations.empty() || list_start >= image_start + image.size() ||
        image_start >= list_start + relocations.size_bytes())
        return std::nullopt;
    return list_start < image_start ? (image_start - list_start) / sizeof(Relocation) : 0;
}

// The writing pass reads entries that an earlier entry may have rewritten after the tests passed
// them, so a list stored in its own image is refused before any test.
[[gnu::cold, gnu::noinline]] std::unexpected<BatchError> stored_in_image(std::size_t index) {
    return std::unexpected(BatchError{index, ElfError::link("relocation list overlaps section")});
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const BatchError& error) {
    return detail::insert(out, [&](detail::Sink& sink) {
        sink.put("BatchError { index: ");
        sink.put_number(error.index);
        sink.put(", error: ");
        detail::put_debug_form(sink, error.error);
        sink.put(" }");
    });
}

std::expected<void, BatchError> apply_relocations(std::span<std::uint8_t> image,
                                                  std::span<const Relocation> relocations,
                                                  std::uint32_t image_base) {
    if (const auto stored = first_entry_in_image(image, relocations)) [[unlikely]]
        return stored_in_image(*stored);
    const detail::KernelSet& kernels = detail::kernels_in_use();
    const std::size_t failing =
        kernels.first_failing(detail::checks_for(image.size(), image_base), relocations);
    if (failing < relocations.size()) [[unlikely]] {
        const Relocation& r = relocations[failing];
        auto result = detail::tests_in_order(image.size(), r.offset, r.type, r.value, image_base);
        return std::unexpected(BatchError{failing, std::move(result).error()});
    }
    detail::write_chosen(kernels, image, relocations, image_base);
    return {};
}

}  // namespace quarlin
