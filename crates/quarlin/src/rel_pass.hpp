#pragma once

// The pass that REL lists share: each entry's addend read from its field and its tests run on
// S + A, in one branch-free loop that looks the type up in a table built for the call, and the
// one entry's verdict again, exactly, for the failures.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quarlin/detail/image_inline.hpp"
#include "quarlin/detail/relocation_rules.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin::detail {

// The addend of a REL entry, read_field(image, offset, type, 0), without building a message:
// nullopt where the type is rejected or the field does not lie inside the image.
inline std::optional<std::uint64_t> rel_addend(std::span<const std::uint8_t> image,
                                               std::size_t offset,
                                               std::uint32_t relocation) noexcept {
    const FieldRule& rule = rule_of(relocation);
    if (!rule.known || !field_inside(rule, image.size(), offset)) return std::nullopt;
    std::uint64_t bytes = 0;
    for (std::size_t i = rule.width; i-- > 0;) bytes = bytes << 8 | image[offset + i];
    return field_value(rule, 0, bytes);
}

// A type's addend and tests with this call's image size and base worked in. The addend is read
// with base 0, so it is the field's content scaled back up: the run type's aligned already.
struct RelRow {
    std::size_t offset_mask;    // 0 for type 0, which never looks at its offset
    std::size_t offset_end;     // one past the last offset whose field lies inside; 0: none passes
    std::uint64_t content;      // the field's bits in the little-endian 8 bytes at the offset
    std::uint64_t stay;         // all but the run type's bits 16-19, which move down to 12-15
    std::uint64_t tested_base;  // the sum less this has none of `tested` where it fits
    std::uint64_t tested;
    std::uint64_t shift;
};
using RelRows = std::array<RelRow, rule_count>;

inline RelRows rel_rows(std::size_t image_size, std::uint32_t image_base) noexcept {
    RelRows rows;
    for (std::size_t type = 0; type < rule_count; ++type) {
        const FieldRule& rule = rules[type];
        const FoldedRule folded = fold(rule);
        const bool has_field = rule.width != 0;
        const std::size_t end = has_field ? offset_end(rule.width, image_size) : 1;
        const std::uint64_t base = image_base & rule.base_mask;
        rows[type] = {.offset_mask = has_field ? ~std::size_t{0} : 0,
                      .offset_end = rule.known ? end : 0,
                      .content = ~rule.keep,
                      .stay = rule.run ? 0x0FFF : ~std::uint64_t{0},
                      .tested_base = (base + folded.value_align) & ~folded.value_align,
                      .tested = folded.tested,
                      .shift = rule.shift};
    }
    return rows;
}
static_assert(decode_run(0x000F'0FFF) == ((0x000F'0FFF & 0x0FFF) | (0x000F'0FFF >> 4 & 0xF000)),
              "the pass splits the run field as decode_run does");

// The bytes the pass reads windows of 8 from: the image itself, or for an image of fewer than 8
// bytes a copy padded with zeros, so that no entry needs a branch of its own.
class Windows {
  public:
    explicit Windows(std::span<const std::uint8_t> image) noexcept {
        if (image.size() >= 8) {
            data_ = image.data();
            last_ = image.size() - 8;
        } else {
            std::ranges::copy(image, padded_.begin());
        }
    }
    // The little-endian 8 bytes from `offset`, those past the image 0; past the end of the image
    // anything, since such an entry fails its offset test. The window is moved back to the last
    // whole one and shifted, rather than tested for.
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t last() const noexcept { return last_; }

    std::uint64_t at(std::size_t offset) const noexcept {
        const std::size_t start = std::min(offset, last_);
        const std::size_t dropped = std::min<std::size_t>(offset - start, 7);
        return load_le<8>(data_ + start) >> (8 * dropped);
    }

  private:
    std::array<std::uint8_t, 8> padded_{};
    const std::uint8_t* data_ = padded_.data();
    std::size_t last_ = 0;
};

// Whether every entry of `block` passes, each S + A handed to `sink(index, sum)`. It gathers the
// bits by which entries miss rather than keep a flag per test, as all_pass does.
template <class Sink>
inline bool rel_block_passes(const RelRows& rows, const Windows& windows,
                             std::span<const Relocation> block, Sink&& sink) noexcept {
    std::size_t failed = 0;
    std::uint64_t missed = 0, overflowed = 0;
    for (std::size_t i = 0; i < block.size(); ++i) {
        const Relocation& r = block[i];
        const RelRow& row = rows[rule_index(r.type)];
        const std::size_t offset = r.offset & row.offset_mask;
        const std::uint64_t content = windows.at(offset) & row.content;
        const std::uint64_t addend = ((content & row.stay) | (content >> 4 & ~row.stay & 0xF000))
                                     << row.shift;
        const std::uint64_t sum = r.value + addend;
        overflowed |= sum < addend;
        failed += offset >= row.offset_end;
        missed |= (sum - row.tested_base) & row.tested;
        sink(i, sum);
    }
    return (failed | missed | overflowed) == 0;
}

inline constexpr auto no_sums = [](std::size_t, std::uint64_t) noexcept {};

// Entries tested between two looks at the running verdict, as in the plain lists' pass.
inline constexpr std::size_t rel_block_size = 256;

// Calls `failing(index)` for each entry that fails, in list order, until it returns false.
template <class Failing>
void each_rel_failing(std::span<const std::uint8_t> image, std::span<const Relocation> relocations,
                      std::uint32_t image_base, Failing&& failing) {
    const RelRows rows = rel_rows(image.size(), image_base);
    const Windows windows(image);
    for (std::size_t start = 0; start < relocations.size(); start += rel_block_size) {
        const auto block =
            relocations.subspan(start, std::min(rel_block_size, relocations.size() - start));
        if (rel_block_passes(rows, windows, block, no_sums)) [[likely]]
            continue;
        for (std::size_t at = 0; at < block.size(); ++at) {
            if (rel_block_passes(rows, windows, block.subspan(at, 1), no_sums)) continue;
            if (!failing(start + at)) return;
        }
    }
}

// apply_rel_relocations' verdict on one entry: its error, built in a cold call, or success.
[[gnu::cold, gnu::noinline]] Result<void> rel_tests_in_order(std::span<const std::uint8_t> image,
                                                             const Relocation& entry,
                                                             std::uint32_t image_base);

}  // namespace quarlin::detail
