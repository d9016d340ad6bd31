#pragma once

// The scalar writing passes of apply_relocations, each exact for any list that has passed its
// tests: the same bytes as single calls in list order.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quarlin/relocation.hpp"

namespace quarlin::detail {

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
    std::uintptr_t has_field;              // all ones for every type but 0
    std::uint64_t width;                   // the field's bytes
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
        row.has_field = mask_if(rule.width != 0);
        row.width = rule.width;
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

// One entry's field through a switch on its type, each case storing the field's own size.
inline void write_by_size(std::span<std::uint8_t> image, const Relocation& r,
                          std::uint32_t image_base) noexcept {
    dispatch(
        r.type,
        [&]<RelocationKind Kind>() { write_field<Kind>(image, r.offset, r.value, image_base); },
        [] {});
}

// No window starts at or beyond this offset; none at all in an image shorter than one.
inline std::size_t windows_end(std::size_t image_size) noexcept {
    return image_size < 8 ? 0 : image_size - 7;
}

// A type's field as a window writer takes it, in half a cache line: its bits of the 8 bytes at the
// offset are the value less the base, shifted right, with the run type's bits 12-15 moved up by 4.
struct alignas(32) WindowRow {
    std::uint64_t keep;        // bits of the 8 bytes at the offset that keep their value
    std::uintptr_t has_field;  // all ones for every type but 0
    // 15 for the run type, whose scaled bits 12-15 move up by 4, else 0.
    std::uint64_t move_times;
    std::uint32_t base_mask;
    std::uint32_t shift;
};

// Indexed by `type & 31` as write_rows; numbers without a field write only into a sink.
inline constexpr std::array<WindowRow, write_row_count> window_rows = [] {
    std::array<WindowRow, write_row_count> table{};
    for (std::size_t type = 0; type < rule_count - 1; ++type) {
        const FieldRule& rule = rules[type];
        table[type] = {.keep = rule.keep,
                       .has_field = mask_if(rule.width != 0),
                       .move_times = rule.run ? 15u : 0u,
                       .base_mask = rule.base_mask,
                       .shift = rule.shift};
    }
    return table;
}();

// The field's bits for a value that has passed its type's tests, in place in the 8 bytes at the
// offset. Moving the run type's bits 12-15 up by 4 adds 15 times them, since its scaled value
// passed only below 2^16; the row's factor, 0 for the others, makes it one multiply (1.20 ns an
// entry at random in 64 KiB against 1.24 with a mask in the row and a multiply by 15).
constexpr std::uint64_t window_bits(const WindowRow& row, std::uint32_t image_base,
                                    std::uint64_t value) noexcept {
    const std::uint64_t scaled = (value - (image_base & row.base_mask)) >> row.shift;
    return scaled + (scaled & 0xF000) * row.move_times;
}

// The same bits as the single calls' for every value at a field's ends and in between.
static_assert([] {
    for (std::size_t type = 0; type < rule_count; ++type) {
        const FieldRule& rule = rules[type];
        if (!rule.known || rule.width == 0) continue;
        for (const std::uint64_t content :
             {std::uint64_t{0}, ~std::uint64_t{0}, std::uint64_t{0x5555'5555'5555'5555},
              std::uint64_t{0xAAAA'AAAA'AAAA'AAAA}}) {
            for (const std::uint32_t base : {0u, 3u, 0x4C000u, 0xFFFF'FFFFu}) {
                const std::uint64_t value = field_value(rule, base, content & ~rule.keep);
                if (window_bits(window_rows[type], base, value) !=
                    field_bits(fold(rule), base, value))
                    return false;
            }
        }
    }
    return true;
}());

// One entry of write_windows, `end` being windows_end(image.size()); `sink`, 8 bytes, takes type
// 0's window.
inline void write_window(std::span<std::uint8_t> image, std::size_t end, const Relocation& r,
                         std::uint32_t image_base, std::uint8_t* sink) noexcept {
    const WindowRow& row = window_rows[r.type & (write_row_count - 1)];
    // Type 0's offset, which may be anything, is masked to 0 so that one test, rarely true, sends
    // only the last few fields down the slow path; the same masked offset then places its window
    // in the sink.
    const std::size_t masked = r.offset & row.has_field;
    if (masked >= end) [[unlikely]]
        return write_by_size(image, r, image_base);
    const auto sink_at = reinterpret_cast<std::uintptr_t>(sink);
    const auto to_image = reinterpret_cast<std::uintptr_t>(image.data()) - sink_at;
    auto* const window =
        reinterpret_cast<std::uint8_t*>(sink_at + masked + (to_image & row.has_field));
    const std::uint64_t bytes = load_le<8>(window);
    store_le<8>(window, (bytes & row.keep) | window_bits(row, image_base, r.value));
}

// Every entry reads the 8 bytes at its offset and stores them back with its field's bits in place:
// one store an entry and no branch, where the bytes around the field go back as they were read.
// Exact in list order, since each read comes after the stores before it; a later window that
// overlaps an earlier one waits for it, so this is for fields that lie apart. A field within 8
// bytes of the image's end is written by its own size, and type 0 reads and writes a sink. Four
// entries a step, in order (1.22-1.32 ns an entry at random in 64 KiB against 1.37-1.47 one a
// step); where `prefetching`, fetching the line of the entry 64 places ahead (32 took longer over
// 16 and 256 MiB).
template <bool prefetching = false>
void write_windows(std::span<std::uint8_t> image, std::span<const Relocation> list,
                   std::uint32_t image_base) noexcept {
    constexpr std::size_t fetch_ahead = 64;
    std::array<std::uint8_t, 8> sink{};
    const std::size_t end = windows_end(image.size());
    const auto write = [&](std::size_t i) {
        if constexpr (prefetching) fetch_for(image, list, i + fetch_ahead);
        write_window(image, end, list[i], image_base, sink.data());
    };
    // Written out: g++ keeps a loop of four as a loop.
    std::size_t i = 0;
    for (; i + 4 <= list.size(); i += 4) {
        write(i);
        write(i + 1);
        write(i + 2);
        write(i + 3);
    }
    for (; i < list.size(); ++i) write(i);
}

// Where the fields of a very large image lie far apart, every entry misses the TLB and memory
// whatever the code does, and what counts is how many misses are in flight: one store an entry,
// with the type's constants in the code, keeps more of them going than the sink stores let through.
inline void write_switched(std::span<std::uint8_t> image, std::span<const Relocation> list,
                           std::uint32_t image_base) noexcept {
    constexpr std::size_t fetch_ahead = 32;
    for (std::size_t i = 0; i < list.size(); ++i) {
        fetch_for(image, list, i + fetch_ahead);
        write_by_size(image, list[i], image_base);
    }
}

// Where a list is of one type, a loop with that type's field compiled in writes it as fast as a
// caller's loop, whose switch then always goes the same way: one store an entry (a read too for a
// word field that keeps bits), and nothing looked up. An entry of another type, which the list's
// sample missed, takes the switch.
template <RelocationKind Kind, bool prefetching>
void write_of_kind(std::span<std::uint8_t> image, std::span<const Relocation> list,
                   std::uint32_t image_base) noexcept {
    constexpr std::size_t fetch_ahead = 32;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if constexpr (prefetching) fetch_for(image, list, i + fetch_ahead);
        const Relocation& r = list[i];
        if (r.type == std::uint32_t(Kind)) [[likely]]
            write_field<Kind>(image, r.offset, r.value, image_base);
        else
            write_by_size(image, r, image_base);
    }
}

// The loop of the first entry's type; where `prefetching`, fetching ahead the fields that are read
// before they are stored (fetched ahead, stores alone took a tenth longer over 16 MiB); the sets
// choose by one_type_fetches_ahead.
template <bool prefetching>
void write_one_type(std::span<std::uint8_t> image, std::span<const Relocation> list,
                    std::uint32_t image_base) noexcept {
    if (list.empty()) return;
    dispatch(
        list[0].type,
        [&]<RelocationKind Kind>() {
            constexpr FieldRule rule = rule_for<Kind>();
            constexpr bool reads = rule.width == 4 && (rule.keep & 0xFFFF'FFFF) != 0;
            write_of_kind<Kind, prefetching && reads>(image, list, image_base);
        },
        [&] { write_switched(image, list, image_base); });
}

}  // namespace quarlin::detail
