// apply_relocations: one pass that runs every entry's tests, then one that writes every field.
// Both look the type up in a table of rows bound to the call instead of switching on it, since a
// mixed list makes a switch mispredict on nearly every entry.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <ostream>

#include "quarlin/relocation.hpp"

namespace quarlin {
namespace {

// The field sizes there are, and so the stores the writing pass makes for every entry.
constexpr std::array<std::size_t, 4> store_sizes = {1, 2, 4, 8};

// One type's rule made ready for one call: bound to the image base, with the largest offset at
// which its field lies inside the image, and which of the stores and the word read are real.
struct Row {
    detail::BoundRule rule;
    std::size_t last_offset;
    std::array<std::uintptr_t, store_sizes.size()> stores;  // all ones for the field's own size
    std::uintptr_t reads_word;                              // all ones for a word field
};
using Rows = std::array<Row, detail::rule_count>;

constexpr std::uintptr_t mask_if(bool condition) noexcept {
    return condition ? ~std::uintptr_t{0} : 0;
}

Rows make_rows(std::size_t image_size, std::uint32_t image_base) {
    Rows rows;
    for (std::size_t type = 0; type < detail::rule_count; ++type) {
        const detail::FieldRule& rule = detail::rules[type];
        Row& row = rows[type];
        row.rule = detail::bind(rule, image_base);
        const bool fits_image = rule.width <= image_size;
        row.last_offset = rule.width == 0 ? ~std::size_t{0}
                          : fits_image    ? image_size - rule.width
                                          : 0;
        if (!rule.known || !fits_image) {
            // A row nothing passes: only 0 has no bit of `value_align`, and 0 - 1 exceeds 0.
            row.rule.value_align = ~std::uint64_t{0};
            row.rule.base = 1;
            row.rule.limit = 0;
            row.rule.rotation = 0;
        }
        for (std::size_t i = 0; i < store_sizes.size(); ++i)
            row.stores[i] = mask_if(rule.width == store_sizes[i]);
        row.reads_word = mask_if(rule.width == 4 && (rule.keep & 0xFFFF'FFFF) != 0);
    }
    return rows;
}

const Row& row_of(const Rows& rows, std::uint32_t type) noexcept {
    return rows[type < detail::rule_count ? type : detail::rule_count - 1];
}

// Entries tested between two looks at the running verdict: long enough to keep the loop free of
// branches, short enough that finding the failing one again costs little.
constexpr std::size_t block_size = 256;

// The index of the first entry that fails, or the list's size when none does.
std::size_t first_failing(const Rows& rows, std::span<const Relocation> relocations) {
    const auto passes = [&](const Relocation& r) {
        const Row& row = row_of(rows, r.type);
        return (r.offset <= row.last_offset) & detail::fits(row.rule, r.value);
    };
    for (std::size_t start = 0; start < relocations.size(); start += block_size) {
        const auto block =
            relocations.subspan(start, std::min(block_size, relocations.size() - start));
        bool all = true;
        for (const Relocation& r : block) all &= passes(r);
        if (!all) [[unlikely]]
            return start + std::size_t(std::ranges::find_if_not(block, passes) - block.begin());
    }
    return relocations.size();
}

// `field` where the mask is all ones, else `spare`: a select the compiler cannot turn into a
// branch, which a mixed list would mispredict.
template <class Byte>
Byte* choose(std::uintptr_t mask, std::uintptr_t field, Byte* spare) noexcept {
    const auto other = reinterpret_cast<std::uintptr_t>(spare);
    return reinterpret_cast<Byte*>(other + ((field - other) & mask));
}

// The low bytes of `bits`, as many as `Word` holds, in little-endian order at `to`.
template <class Word>
void store_low(std::uint8_t* to, std::uint64_t bits) noexcept {
    auto word = Word(bits);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    std::memcpy(to, &word, sizeof word);
}

// Images larger than this are not expected in cache, so the writing pass fetches ahead.
constexpr std::size_t prefetch_above = std::size_t{1} << 20;
constexpr std::size_t prefetch_distance = 16;

// Writes every field of a list that has passed its tests. Every entry makes the same moves: it
// reads the word under it (a word field) or zeros, and stores 1, 2, 4 and 8 bytes, all but the
// one of its field's size into a sink. So no entry branches, and none writes a byte outside its
// field, which a wider read-modify-write would, stalling the next entry's read behind it.
template <bool Prefetch>
void write_all(const Rows& rows, std::span<std::uint8_t> image,
               std::span<const Relocation> relocations) {
    std::array<std::uint8_t, 8> sink{};
    const std::array<std::uint8_t, 4> zeros{};
    const auto image_start = reinterpret_cast<std::uintptr_t>(image.data());
    for (std::size_t i = 0; i < relocations.size(); ++i) {
        if constexpr (Prefetch) {
            if (i + prefetch_distance < relocations.size()) [[likely]] {
                const std::size_t ahead = relocations[i + prefetch_distance].offset;
                __builtin_prefetch(image.data() + (ahead < image.size() ? ahead : 0), 1);
            }
        }
        const Relocation& r = relocations[i];
        const Row& row = row_of(rows, r.type);
        // An integer, since type 0 may have any offset: its address is only ever masked away.
        const std::uintptr_t field = image_start + r.offset;
        const std::uint32_t word = detail::load_le32(choose(row.reads_word, field, zeros.data()));
        const std::uint64_t bits = (word & row.rule.keep) | detail::field_bits(row.rule, r.value);
        store_low<std::uint8_t>(choose(row.stores[0], field, sink.data()), bits);
        store_low<std::uint16_t>(choose(row.stores[1], field, sink.data()), bits);
        store_low<std::uint32_t>(choose(row.stores[2], field, sink.data()), bits);
        store_low<std::uint64_t>(choose(row.stores[3], field, sink.data()), bits);
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const BatchError& error) {
    return out << "BatchError { index: " << error.index << ", error: " << error.error << " }";
}

std::expected<void, BatchError> apply_relocations(std::span<std::uint8_t> image,
                                                  std::span<const Relocation> relocations,
                                                  std::uint32_t image_base) {
    const Rows rows = make_rows(image.size(), image_base);
    const std::size_t failing = first_failing(rows, relocations);
    if (failing < relocations.size()) [[unlikely]] {
        const Relocation& r = relocations[failing];
        auto result = detail::tests_in_order(image.size(), r.offset, r.type, r.value, image_base);
        return std::unexpected(BatchError{failing, std::move(result).error()});
    }
    if (image.size() > prefetch_above) {
        write_all<true>(rows, image, relocations);
    } else {
        write_all<false>(rows, image, relocations);
    }
    return {};
}

}  // namespace quarlin
