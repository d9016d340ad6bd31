// apply_rel_relocations and check_rel_relocations: one pass that reads every addend from the image
// as it was and runs every entry's tests on S + A, keeping the sums, then the batch's writer on
// the entries with their sums, every entry already known to pass.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "batch_apply.hpp"
#include "batch_kernels.hpp"
#include "failure_line.hpp"
#include "quarlin/detail/failures.hpp"
#include "quarlin/rel_relocations.hpp"
#include "rel_pass.hpp"
#include "rel_pass_avx512.hpp"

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

// Lists up to this long keep their sums on the stack; a writer that takes the entries with their
// sums takes slices of this many.
constexpr std::size_t stack_entries = 1024;

// Stores S + A of every entry in `sums`; the start of the first block with a failing entry, or the
// list's size. Blocks of eight entries at a time where the processor has AVX-512.
std::size_t sum_addends(std::span<const std::uint8_t> image,
                        std::span<const Relocation> relocations, std::uint32_t image_base,
                        std::uint64_t* sums) noexcept {
    const detail::RelRows rows = detail::rel_rows(image.size(), image_base);
    const detail::Windows windows(image);
    std::size_t start = 0;
#if defined(__x86_64__)
    if (detail::avx512_in_use()) {
        const detail::RelColumns columns = detail::rel_columns(rows);
        const std::size_t whole = relocations.size() - relocations.size() % 8;
        for (; start < whole; start += detail::rel_block_size) {
            const auto block =
                relocations.subspan(start, std::min(detail::rel_block_size, whole - start));
            if (!detail::rel_block_passes_avx512(columns, windows, block,
                                                 detail::SumsInOrder{sums + start})) [[unlikely]]
                return start;
        }
        start = whole;
    }
#endif
    for (; start < relocations.size(); start += detail::rel_block_size) {
        const auto block = relocations.subspan(
            start, std::min(detail::rel_block_size, relocations.size() - start));
        const auto store = [&, start](std::size_t i, std::uint64_t sum) { sums[start + i] = sum; };
        if (!detail::rel_block_passes(rows, windows, block, store)) [[unlikely]]
            return start;
    }
    return relocations.size();
}

// The entries of `from` with the sums for values, into `to`.
void copy_with_sums(std::span<const Relocation> from, const std::uint64_t* sums,
                    Relocation* to) noexcept {
    std::size_t done = 0;
#if defined(__x86_64__)
    if (detail::avx512_in_use()) {
        done = from.size() - from.size() % 8;
        detail::copy_with_sums_avx512(from.data(), sums, to, done);
    }
#endif
    for (std::size_t i = done; i < from.size(); ++i)
        to[i] = {from[i].offset, from[i].type, sums[i]};
}

// Every entry has passed its tests: the batch's writers alone, as apply_relocations takes them
// after its own test pass, with the writer it would choose. One that takes the values beside the
// list reads the sums where they lie; another takes the entries with their sums a slice at a time.
void write_with_sums(std::span<std::uint8_t> image, std::span<const Relocation> relocations,
                     const std::uint64_t* sums, std::uint32_t image_base) noexcept {
    const detail::NamedWriter& writer =
        detail::kernels_in_use().writer_for(image.size(), relocations);
    if (writer.write_beside != nullptr)
        return writer.write_beside(image, relocations, sums, image_base);
    alignas(64) std::array<Relocation, stack_entries> slice;
    for (std::size_t start = 0; start < relocations.size(); start += slice.size()) {
        const std::size_t length = std::min(slice.size(), relocations.size() - start);
        copy_with_sums(relocations.subspan(start, length), sums + start, slice.data());
        writer.write(image, std::span<const Relocation>(slice).first(length), image_base);
    }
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

}  // namespace

std::expected<void, BatchError> apply_rel_relocations(std::span<std::uint8_t> image,
                                                      std::span<const Relocation> relocations,
                                                      std::uint32_t image_base) {
    // The writes would change entries, and here addends, still to be read.
    if (const auto stored = detail::first_entry_in_image(image, relocations)) [[unlikely]]
        return detail::stored_in_image(*stored);
    // Every addend is read before any field is written, so each is the image's as it was. The
    // sums of a short list stay on the stack.
    std::array<std::uint64_t, stack_entries> on_stack;
    std::unique_ptr<std::uint64_t[]> on_heap;
    std::uint64_t* sums = on_stack.data();
    if (relocations.size() > on_stack.size()) {
        on_heap = std::make_unique_for_overwrite<std::uint64_t[]>(relocations.size());
        sums = on_heap.get();
    }
    std::size_t failed = sum_addends(image, relocations, image_base, sums);
    while (failed < relocations.size()) {
        if (auto failure = first_failure(image, relocations, failed, image_base))
            return std::unexpected(std::move(*failure));
        // Where the block's verdict and the exact tests disagree the exact ones decide, and the
        // pass goes on past the block's first entry, whose sum it stored with the block's.
        const std::size_t next = failed + 1;
        failed = next + sum_addends(image, relocations.subspan(next), image_base, sums + next);
    }
    write_with_sums(image, relocations, sums, image_base);
    return {};
}

std::vector<BatchError> check_rel_relocations(std::span<const std::uint8_t> image,
                                              std::span<const Relocation> relocations,
                                              std::uint32_t image_base, std::size_t limit) {
    std::vector<BatchError> failures;
    if (limit == 0) return failures;
    detail::each_rel_failing(image, relocations, image_base, [&](std::size_t index) {
        auto result = detail::rel_tests_in_order(image, relocations[index], image_base);
        if (!result) failures.push_back({index, std::move(result).error()});
        return failures.size() < limit;
    });
    return failures;
}

}  // namespace quarlin
