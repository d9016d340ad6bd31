// apply_relocations: one pass that runs every entry's tests, then one that writes every field.
// Both look the type up in a table worked out at compile time instead of switching on it, since
// a mixed list makes a switch mispredict on nearly every entry.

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

constexpr std::uintptr_t mask_if(bool condition) noexcept {
    return condition ? ~std::uintptr_t{0} : 0;
}

// A type's rule with all that does not depend on the call worked out at compile time, so that a
// call sets up nothing but the bounds of its image.
struct Row {
    detail::FoldedRule rule;
    std::size_t offset_mask;  // zero for type 0, whose offset is never tested
    std::array<std::uintptr_t, store_sizes.size()> stores;  // all ones for the field's own size
    std::uintptr_t reads_word;                              // all ones for a word field
    std::uint8_t width;
};

constexpr std::array<Row, detail::rule_count> rows = [] {
    std::array<Row, detail::rule_count> table{};
    for (std::size_t type = 0; type < detail::rule_count; ++type) {
        const detail::FieldRule& rule = detail::rules[type];
        Row& row = table[type];
        row.rule = detail::fold(rule);
        row.offset_mask = rule.width == 0 ? 0 : ~std::size_t{0};
        for (std::size_t i = 0; i < store_sizes.size(); ++i)
            row.stores[i] = mask_if(rule.width == store_sizes[i]);
        row.reads_word = mask_if(rule.width == 4 && (rule.keep & 0xFFFF'FFFF) != 0);
        row.width = rule.width;
    }
    return table;
}();

std::size_t row_index(std::uint32_t type) noexcept {
    return type < detail::rule_count ? type : detail::rule_count - 1;
}

// For each type, one past the largest offset at which its field lies inside the image, so that
// an entry passes the bounds test when its masked offset is below it: 0 where nothing passes (a
// rejected number, a field wider than the image), 1 for type 0, whose offset is masked to 0.
using OffsetEnds = std::array<std::size_t, detail::rule_count>;

OffsetEnds offset_ends(std::size_t image_size) noexcept {
    OffsetEnds ends;
    for (std::size_t type = 0; type < detail::rule_count; ++type) {
        const detail::FieldRule& rule = detail::rules[type];
        const bool open = rule.known && rule.width <= image_size;
        ends[type] = !open ? 0 : rule.width == 0 ? 1 : image_size - rule.width + 1;
    }
    return ends;
}

// Entries tested between two looks at the running verdict: long enough to keep the loop free of
// branches, short enough that finding the failing one again costs little.
constexpr std::size_t block_size = 256;

// The index of the first entry that fails, or the list's size when none does.
std::size_t first_failing(const OffsetEnds& ends, std::span<const Relocation> relocations,
                          std::uint32_t image_base) {
    const auto passes = [&](const Relocation& r) {
        const std::size_t index = row_index(r.type);
        const Row& row = rows[index];
        const bool inside = (r.offset & row.offset_mask) < ends[index];
        const bool fits = detail::fits(row.rule, image_base, r.value);
        return inside & fits;  // both always evaluated: no branch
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

// Writes every field of a list that has passed its tests. Every entry makes the same moves: it
// reads the word under it (a word field) or zeros, and stores 1, 2, 4 and 8 bytes, all but the
// one of its field's size into a sink. So no entry branches, and none writes a byte outside its
// field, which a wider read-modify-write would, stalling the next entry's read behind it.
void write_without_branches(std::span<std::uint8_t> image, std::span<const Relocation> relocations,
                            std::uint32_t image_base) {
    std::array<std::uint8_t, 8> sink{};
    const std::array<std::uint8_t, 4> zeros{};
    const auto image_start = reinterpret_cast<std::uintptr_t>(image.data());
    for (const Relocation& r : relocations) {
        const Row& row = rows[row_index(r.type)];
        // An integer, since type 0 may have any offset: its address is only ever masked away.
        const std::uintptr_t field = image_start + r.offset;
        const std::uint32_t word = detail::load_le32(choose(row.reads_word, field, zeros.data()));
        const std::uint64_t bits =
            (word & row.rule.keep) | detail::field_bits(row.rule, image_base, r.value);
        store_low<std::uint8_t>(choose(row.stores[0], field, sink.data()), bits);
        store_low<std::uint16_t>(choose(row.stores[1], field, sink.data()), bits);
        store_low<std::uint32_t>(choose(row.stores[2], field, sink.data()), bits);
        store_low<std::uint64_t>(choose(row.stores[3], field, sink.data()), bits);
    }
}

// Where the fields of a large image lie scattered, every entry waits on memory whatever the code
// does, and what counts is how many misses are in flight. So each entry fetches the line of the
// one some places ahead and makes a single store after a branch on its field's size: the sink
// stores of the branch-free pass would fill the store queue and hold misses back.
constexpr std::size_t in_cache_size = std::size_t{1} << 20;
constexpr std::size_t fetch_ahead = 32;

void write_scattered(std::span<std::uint8_t> image, std::span<const Relocation> relocations,
                     std::uint32_t image_base) {
    for (std::size_t i = 0; i < relocations.size(); ++i) {
        if (i + fetch_ahead < relocations.size()) [[likely]] {
            const std::size_t ahead = relocations[i + fetch_ahead].offset;
            __builtin_prefetch(image.data() + (ahead < image.size() ? ahead : 0), 1);
        }
        const Relocation& r = relocations[i];
        const Row& row = rows[row_index(r.type)];
        const std::uint64_t bits = detail::field_bits(row.rule, image_base, r.value);
        switch (row.width) {
            case 1:
                store_low<std::uint8_t>(image.data() + r.offset, bits);
                break;
            case 2:
                store_low<std::uint16_t>(image.data() + r.offset, bits);
                break;
            case 4: {
                std::uint8_t* const field = image.data() + r.offset;
                store_low<std::uint32_t>(field, (detail::load_le32(field) & row.rule.keep) | bits);
                break;
            }
            case 8:
                store_low<std::uint64_t>(image.data() + r.offset, bits);
                break;
            default:
                break;  // type 0
        }
    }
}

// Whether most of the first steps from one entry's offset to the next jump farther than a page.
bool scattered(std::span<const Relocation> relocations) {
    constexpr std::size_t sample = 64;
    constexpr std::size_t page = 4096;
    const std::size_t steps = std::min(relocations.size(), sample + 1) - 1;
    std::size_t far = 0;
    for (std::size_t i = 1; i <= steps; ++i) {
        const std::size_t from = relocations[i - 1].offset, to = relocations[i].offset;
        far += (from > to ? from - to : to - from) > page;
    }
    return 2 * far > steps;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const BatchError& error) {
    return out << "BatchError { index: " << error.index << ", error: " << error.error << " }";
}

std::expected<void, BatchError> apply_relocations(std::span<std::uint8_t> image,
                                                  std::span<const Relocation> relocations,
                                                  std::uint32_t image_base) {
    const std::size_t failing = first_failing(offset_ends(image.size()), relocations, image_base);
    if (failing < relocations.size()) [[unlikely]] {
        const Relocation& r = relocations[failing];
        auto result = detail::tests_in_order(image.size(), r.offset, r.type, r.value, image_base);
        return std::unexpected(BatchError{failing, std::move(result).error()});
    }
    if (image.size() > in_cache_size && scattered(relocations)) {
        write_scattered(image, relocations, image_base);
    } else {
        write_without_branches(image, relocations, image_base);
    }
    return {};
}

}  // namespace quarlin
