#pragma once

// The writing passes of apply_relocations, each exact for any list that has passed its tests (the
// same bytes as single calls in list order), and the choice among them from the list itself.
// Inline, so that the tests and the fuzzer compile them in and force each one on the same lists,
// while the shared library exports nothing more.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quarlin/relocation.hpp"

namespace quarlin::detail {

enum class Writer : std::uint8_t {
    branch_free,  // four stores an entry, three into a sink: no branch a mixed list mispredicts
    prefetching,  // the same, fetching the line of the entry some places ahead
    switched,     // one store an entry through a switch on the type, fetching ahead
};
inline constexpr Writer every_writer[] = {Writer::branch_free, Writer::prefetching,
                                          Writer::switched};

constexpr std::uintptr_t mask_if(bool condition) noexcept {
    return condition ? ~std::uintptr_t{0} : 0;
}

// A type's field with all that does not depend on the call worked out at compile time.
struct WriteRow {
    std::uint64_t keep;  // bits of the 8 bytes at the offset that keep their value
    // The scaled value's bits that stay where they are, and those that move up by 4: the run
    // type's split, done with masks and a shift rather than a test of the type.
    std::uint64_t stay, move;
    std::uint32_t base_mask;
    std::uint32_t shift;
    std::array<std::uintptr_t, 4> stores;  // all ones for the field's own size: 1, 2, 4, 8
    std::uintptr_t reads_word;             // all ones for a word field that keeps bits
};

// Indexed by `type & 31`, one instruction that keeps the index in range whatever the list holds;
// numbers without a field, rejected ones included, write only into a sink.
inline constexpr std::size_t write_row_count = 32;
inline constexpr std::array<WriteRow, write_row_count> write_rows = [] {
    std::array<WriteRow, write_row_count> table{};
    for (std::size_t type = 0; type < rule_count - 1; ++type) {
        const FieldRule& rule = rules[type];
        WriteRow& row = table[type];
        row.keep = rule.keep;
        row.stay = rule.run ? 0x0FFF : ~std::uint64_t{0};
        row.move = rule.run ? 0xF000 : 0;
        row.base_mask = rule.base_mask;
        row.shift = rule.shift;
        for (std::size_t i = 0; i < row.stores.size(); ++i)
            row.stores[i] = mask_if(rule.width == std::size_t{1} << i);
        row.reads_word = mask_if(rule.width == 4 && (rule.keep & 0xFFFF'FFFF) != 0);
    }
    return table;
}();
static_assert(rule_count <= write_row_count, "every accepted type number has a row of its own");

inline const WriteRow& write_row(std::uint32_t type) noexcept {
    return write_rows[type & (write_row_count - 1)];
}

// The field's bits for a value that has passed its type's tests, in place in the 8 bytes at the
// offset: nothing above the field is set.
inline std::uint64_t placed_bits(const WriteRow& row, std::uint32_t image_base,
                                 std::uint64_t value) noexcept {
    const std::uint64_t scaled = (value - (image_base & row.base_mask)) >> row.shift;
    return (scaled & row.stay) | (scaled & row.move) << 4;
}

// `field` where the mask is all ones, else `spare`: a select the compiler cannot turn into a
// branch, which a mixed list would mispredict.
template <class Byte>
Byte* choose(std::uintptr_t mask, std::uintptr_t field, Byte* spare) noexcept {
    const auto other = reinterpret_cast<std::uintptr_t>(spare);
    return reinterpret_cast<Byte*>(other + ((field - other) & mask));
}

// Fetches the line of the entry `ahead` places on; an offset outside the image (type 0's) fetches
// the image's first line, so that no address outside it is formed.
inline void fetch_for(std::span<std::uint8_t> image, std::span<const Relocation> list,
                      std::size_t ahead) noexcept {
    if (ahead < list.size()) [[likely]] {
        const std::size_t offset = list[ahead].offset;
        __builtin_prefetch(image.data() + (offset < image.size() ? offset : 0), 1);
    }
}

// Every entry makes the same moves: it reads the word under it (a word field that keeps bits) or
// zeros, and stores 1, 2, 4 and 8 bytes, all but the one of its field's size into a sink. So no
// entry branches and none writes a byte outside its field.
template <bool prefetching>
void write_without_branches(std::span<std::uint8_t> image, std::span<const Relocation> list,
                            std::uint32_t image_base) noexcept {
    // Far enough ahead that a missed line arrives before its entry, near enough to stay in cache.
    constexpr std::size_t fetch_ahead = 64;
    std::array<std::uint8_t, 8> sink{};
    const std::array<std::uint8_t, 4> zeros{};
    const auto image_start = reinterpret_cast<std::uintptr_t>(image.data());
    for (std::size_t i = 0; i < list.size(); ++i) {
        if constexpr (prefetching) fetch_for(image, list, i + fetch_ahead);
        const Relocation& r = list[i];
        const WriteRow& row = write_row(r.type);
        // An integer, since type 0 may have any offset: its address is only ever masked away.
        const std::uintptr_t field = image_start + r.offset;
        const std::uint64_t word = load_le32(choose(row.reads_word, field, zeros.data()));
        const std::uint64_t bits = (word & row.keep) | placed_bits(row, image_base, r.value);
        store_le<1>(choose(row.stores[0], field, sink.data()), bits);
        store_le<2>(choose(row.stores[1], field, sink.data()), bits);
        store_le<4>(choose(row.stores[2], field, sink.data()), bits);
        store_le<8>(choose(row.stores[3], field, sink.data()), bits);
    }
}

// Where the fields of a very large image lie far apart, every entry misses the TLB and memory
// whatever the code does, and what counts is how many misses are in flight: one store an entry,
// with the type's constants in the code, keeps more of them going than the sink stores let through.
inline void write_switched(std::span<std::uint8_t> image, std::span<const Relocation> list,
                           std::uint32_t image_base) {
    constexpr std::size_t fetch_ahead = 32;
    for (std::size_t i = 0; i < list.size(); ++i) {
        fetch_for(image, list, i + fetch_ahead);
        const Relocation& r = list[i];
        dispatch(
            r.type,
            [&]<RelocationKind Kind>() { write_field<Kind>(image, r.offset, r.value, image_base); },
            [] {});
    }
}

// Chooses by the first steps from one entry's offset to the next: mostly longer than a few lines
// on an image too large for the caches, a writer that fetches ahead; else the branch-free one.
inline constexpr std::size_t sampled_steps = 64;
inline constexpr std::size_t far_step = 256;
inline constexpr std::size_t in_cache_size = std::size_t{1} << 20;
inline constexpr std::size_t in_tlb_size = std::size_t{32} << 20;

inline Writer writer_for(std::size_t image_size, std::span<const Relocation> list) noexcept {
    // A list of fewer than two entries takes no step, and is read no further than its size.
    const std::size_t steps = list.empty() ? 0 : std::min(list.size() - 1, sampled_steps);
    std::size_t far = 0;
    for (std::size_t i = 1; i <= steps; ++i) {
        const std::size_t from = list[i - 1].offset, to = list[i].offset;
        far += (from > to ? from - to : to - from) > far_step;
    }
    if (image_size > in_cache_size && 2 * far > steps)
        return image_size > in_tlb_size ? Writer::switched : Writer::prefetching;
    return Writer::branch_free;
}

// Writes every field of a list that has passed its tests with the writer given.
inline void write_with(Writer writer, std::span<std::uint8_t> image,
                       std::span<const Relocation> list, std::uint32_t image_base) {
    switch (writer) {
        case Writer::branch_free:
            return write_without_branches<false>(image, list, image_base);
        case Writer::prefetching:
            return write_without_branches<true>(image, list, image_base);
        case Writer::switched:
            return write_switched(image, list, image_base);
    }
}

}  // namespace quarlin::detail
