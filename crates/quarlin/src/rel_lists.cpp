// apply_rel_relocations and check_rel_relocations: one pass that reads every addend from the image
// as it was and runs every entry's tests on S + A, then the batch's writer on the entries with
// their sums, every entry already known to pass: the sums kept by the pass, or where the image is
// no larger than they would be, worked out again from a copy of the image as it was.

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
#include "rel_apply.hpp"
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
// sums takes slices of this many, and a list tested and written a chunk at a time chunks of it.
constexpr std::size_t stack_entries = 1024;

// The pass over one image for one call, its rows built once.
class RelPass {
  public:
    RelPass(bool vector, std::span<const std::uint8_t> image, std::uint32_t image_base) noexcept
        : vector_(vector),
          image_(image),
          rows_(detail::rel_rows(image.size(), image_base)),
          windows_(image) {}
    RelPass(const RelPass&) = delete;  // the windows may point into themselves
    RelPass& operator=(const RelPass&) = delete;

    std::span<const std::uint8_t> image() const noexcept { return image_; }

    // Runs the pass on the list's blocks until one has a failing entry, storing every S + A in
    // `sums` up to that block's end; the block's start, or the list's size. Blocks of eight entries
    // at a time where the set in use is the AVX-512 one.
    std::size_t sum_addends(std::span<const Relocation> relocations,
                            std::uint64_t* sums) const noexcept {
        std::size_t start = 0;
#if defined(__x86_64__)
        if (vector_) {
            // Built here, in the AVX-512 code: vectors kept in a member would be stored by code
            // built without it.
            const detail::RelColumns columns = detail::rel_columns(rows_);
            const std::size_t whole = relocations.size() - relocations.size() % 8;
            for (; start < whole; start += detail::rel_block_size) {
                const auto block =
                    relocations.subspan(start, std::min(detail::rel_block_size, whole - start));
                if (!detail::rel_block_passes_avx512(
                        columns, windows_, block, detail::SumsInOrder{sums + start})) [[unlikely]]
                    return start;
            }
            start = whole;
        }
#endif
        for (; start < relocations.size(); start += detail::rel_block_size) {
            const auto block = relocations.subspan(
                start, std::min(detail::rel_block_size, relocations.size() - start));
            const auto store = [&, start](std::size_t i, std::uint64_t sum) {
                sums[start + i] = sum;
            };
            if (!detail::rel_block_passes(rows_, windows_, block, store)) [[unlikely]]
                return start;
        }
        return relocations.size();
    }

  private:
    bool vector_;
    std::span<const std::uint8_t> image_;
    detail::RelRows rows_;
    detail::Windows windows_;
};

[[gnu::cold, gnu::noinline]] std::optional<BatchError> first_failure(
    std::span<const std::uint8_t> image, std::span<const Relocation> relocations, std::size_t start,
    std::uint32_t image_base) {
    for (std::size_t i = start; i < relocations.size(); ++i) {
        auto result = detail::rel_tests_in_order(image, relocations[i], image_base);
        if (!result) return BatchError{i, std::move(result).error()};
    }
    return std::nullopt;
}

// The first failing entry with its error, or none, with every S + A stored in `sums`.
std::optional<BatchError> test_all(const RelPass& pass, std::span<const Relocation> relocations,
                                   std::uint32_t image_base, std::uint64_t* sums) {
    std::size_t failed = pass.sum_addends(relocations, sums);
    while (failed < relocations.size()) {
        if (auto failure = first_failure(pass.image(), relocations, failed, image_base))
            return failure;
        // Where the block's verdict and the exact tests disagree the exact ones decide, and the
        // pass goes on past the block's first entry, whose sum it stored with the block's.
        const std::size_t next = failed + 1;
        failed = next + pass.sum_addends(relocations.subspan(next), sums + next);
    }
    return std::nullopt;
}

// The entries of `from` with the sums for values, into `to`.
void copy_with_sums(bool vector, std::span<const Relocation> from, const std::uint64_t* sums,
                    Relocation* to) noexcept {
    std::size_t done = 0;
#if defined(__x86_64__)
    if (vector) {
        done = from.size() - from.size() % 8;
        detail::copy_with_sums_avx512(from.data(), sums, to, done);
    }
#else
    (void)vector;
#endif
    for (std::size_t i = done; i < from.size(); ++i)
        to[i] = {from[i].offset, from[i].type, sums[i]};
}

// Every entry has passed its tests: the writer apply_relocations would choose, as it takes it
// after its own test pass. One that takes the values beside the list reads the sums where they
// lie; another takes the entries with their sums a slice at a time.
void write_with_sums(bool vector, const detail::NamedWriter& writer, std::span<std::uint8_t> image,
                     std::span<const Relocation> relocations, const std::uint64_t* sums,
                     std::uint32_t image_base) noexcept {
    if (writer.write_beside != nullptr)
        return writer.write_beside(image, relocations, sums, image_base);
    alignas(64) std::array<Relocation, stack_entries> slice;
    for (std::size_t start = 0; start < relocations.size(); start += slice.size()) {
        const std::size_t length = std::min(slice.size(), relocations.size() - start);
        copy_with_sums(vector, relocations.subspan(start, length), sums + start, slice.data());
        writer.write(image, std::span<const Relocation>(slice).first(length), image_base);
    }
}

// Whether a list is tested and written a chunk at a time, its addends read from a copy of the
// image as it was: where it is longer than a chunk and the copy takes at most a quarter of a byte
// an entry (at a byte, the copy and the chunks' starts took longer than the sums they save while
// the sums stay in the caches).
bool in_chunks(std::size_t image_size, std::size_t entries) noexcept {
    return entries > stack_entries && image_size <= entries / 4;
}

}  // namespace

namespace detail {

std::expected<void, BatchError> apply_rel_with(const KernelSet& kernels,
                                               std::span<std::uint8_t> image,
                                               std::span<const Relocation> relocations,
                                               std::uint32_t image_base) {
    // The writes would change entries, and here addends, still to be read.
    if (const auto stored = first_entry_in_image(image, relocations)) [[unlikely]]
        return stored_in_image(*stored);
#if defined(__x86_64__)
    const bool vector = &kernels == &avx512_kernels;
#else
    const bool vector = false;
#endif
    const NamedWriter& writer = kernels.writer_for(image.size(), relocations);
    alignas(64) std::array<std::uint64_t, stack_entries> on_stack;
    if (in_chunks(image.size(), relocations.size())) {
        // Each chunk is tested with its addends read from the copy, so from the image as it was,
        // and written while the caches hold it, rather than the whole list read twice and its
        // sums stored and read again. A failure puts the image back as it was.
        const auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(image.size());
        std::ranges::copy(image, copy.get());
        const RelPass pass(vector, std::span(copy.get(), image.size()), image_base);
        for (std::size_t start = 0; start < relocations.size(); start += on_stack.size()) {
            const auto chunk =
                relocations.subspan(start, std::min(on_stack.size(), relocations.size() - start));
            if (auto failure = test_all(pass, chunk, image_base, on_stack.data())) [[unlikely]] {
                std::ranges::copy(pass.image(), image.begin());
                failure->index += start;
                return std::unexpected(std::move(*failure));
            }
            write_with_sums(vector, writer, image, chunk, on_stack.data(), image_base);
        }
        return {};
    }
    // Every addend is read before any field is written, so each is the image's as it was; the
    // sums of a short list stay on the stack.
    std::unique_ptr<std::uint64_t[]> on_heap;
    std::uint64_t* sums = on_stack.data();
    if (relocations.size() > on_stack.size()) {
        on_heap = std::make_unique_for_overwrite<std::uint64_t[]>(relocations.size());
        sums = on_heap.get();
    }
    if (auto failure = test_all(RelPass(vector, image, image_base), relocations, image_base, sums))
        return std::unexpected(std::move(*failure));
    write_with_sums(vector, writer, image, relocations, sums, image_base);
    return {};
}

}  // namespace detail

std::expected<void, BatchError> apply_rel_relocations(std::span<std::uint8_t> image,
                                                      std::span<const Relocation> relocations,
                                                      std::uint32_t image_base) {
    return detail::apply_rel_with(detail::kernels_in_use(), image, relocations, image_base);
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
