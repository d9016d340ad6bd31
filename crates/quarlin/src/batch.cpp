// apply_relocations: one pass that runs every entry's tests, then one that writes every field.
// The tests, and the writer for fields that lie close together, look the type up in a table
// worked out at compile time instead of switching on it, since a mixed list makes a switch
// mispredict on nearly every entry; where fields lie scattered, memory sets the pace instead.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>

#include "batch_tests.hpp"
#include "debug_form.hpp"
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
    std::array<std::uintptr_t, store_sizes.size()> stores;  // all ones for the field's own size
    std::uintptr_t reads_word;                              // all ones for a word field
};

constexpr std::array<Row, detail::rule_count> rows = [] {
    std::array<Row, detail::rule_count> table{};
    for (std::size_t type = 0; type < detail::rule_count; ++type) {
        const detail::FieldRule& rule = detail::rules[type];
        Row& row = table[type];
        row.rule = detail::fold(rule);
        for (std::size_t i = 0; i < store_sizes.size(); ++i)
            row.stores[i] = mask_if(rule.width == store_sizes[i]);
        row.reads_word = mask_if(rule.width == 4 && (rule.keep & 0xFFFF'FFFF) != 0);
    }
    return table;
}();

// `field` where the mask is all ones, else `spare`: a select the compiler cannot turn into a
// branch, which a mixed list would mispredict.
template <class Byte>
Byte* choose(std::uintptr_t mask, std::uintptr_t field, Byte* spare) noexcept {
    const auto other = reinterpret_cast<std::uintptr_t>(spare);
    return reinterpret_cast<Byte*>(other + ((field - other) & mask));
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
        const Row& row = rows[detail::rule_index(r.type)];
        // An integer, since type 0 may have any offset: its address is only ever masked away.
        const std::uintptr_t field = image_start + r.offset;
        const std::uint32_t word = detail::load_le32(choose(row.reads_word, field, zeros.data()));
        const std::uint64_t bits =
            (word & row.rule.keep) | detail::field_bits(row.rule, image_base, r.value);
        detail::store_le<1>(choose(row.stores[0], field, sink.data()), bits);
        detail::store_le<2>(choose(row.stores[1], field, sink.data()), bits);
        detail::store_le<4>(choose(row.stores[2], field, sink.data()), bits);
        detail::store_le<8>(choose(row.stores[3], field, sink.data()), bits);
    }
}

// Where the fields of a large image lie scattered, every entry waits on memory whatever the code
// does, and what counts is how many misses are in flight. So each entry fetches the line of the
// one some places ahead and then runs its own type's store, with the type's constants in the code:
// that keeps up with memory better than a switch on a store shape looked up in a table (a third
// less time on word fields), and the branch-free pass's sink stores would fill the store queue
// and hold misses back.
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
        detail::dispatch(
            r.type,
            [&]<RelocationKind Kind>() {
                detail::write_field<Kind>(image, r.offset, r.value, image_base);
            },
            [] {});
    }
}

// Whether most of the first steps from one entry's offset to the next jump farther than a page.
bool scattered(std::span<const Relocation> relocations) {
    constexpr std::size_t sample = 64;
    constexpr std::size_t page = 4096;
    // A list of fewer than two entries takes no step, and is read no further than its size.
    const std::size_t steps = relocations.empty() ? 0 : std::min(relocations.size() - 1, sample);
    std::size_t far = 0;
    for (std::size_t i = 1; i <= steps; ++i) {
        const std::size_t from = relocations[i - 1].offset, to = relocations[i].offset;
        far += (from > to ? from - to : to - from) > page;
    }
    return 2 * far > steps;
}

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
    const std::size_t failing =
        detail::first_failing(detail::checks_for(image.size(), image_base), relocations);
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
