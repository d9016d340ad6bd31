// apply_relocations against apply_relocation one entry at a time on a copy: the same final image
// when every entry passes; else the same index and error, and the image untouched. And
// check_relocations, and its scalar failure search alone, against the same calls carried on past
// each failure: every failing entry. A list stored in one buffer with its image is refused when it
// shares a byte with the image, naming its first entry there; no byte outside the image ever
// changes. The test pass of every kernel set the processor runs stops at the loop's first failure,
// and at the single checks' first on the list with every type made the first entry's.
// Where every entry passes on an image of its own of up to 64 KiB, each writer of every such set,
// forced, must give the same image too, on a copy that ends where a page with no access begins,
// with the list from any place in a cache line, so that every writer is fuzzed whatever the list's
// steps choose.
//
// Input, read front to back (missing bytes read as zero): the image size (a byte: below 0xF0 it
// is the size modulo 65; from 0xF0 to 0xFE it picks a size around 4 KiB and 64 KiB; 0xFF picks,
// by the next byte, a size around the 1 MiB past which the batch may fetch ahead, so that few
// inputs pay for a large image); the layout (a byte: 0 for a list and an image of their own, where
// the forced writers' copy of the list starts from the entry its length modulo 8 gives; else one
// buffer holds both, the list from the entry the next byte picks and the image from the byte the
// two after it pick); a base byte, 0 for 0x4C000, else 4 bytes of base follow; the image's
// first 64 bytes at most (the rest is a pattern); then entries until the input ends. An entry is
// a type byte (below 240 the number is it modulo 20, else 4 bytes of number follow), an offset (a
// byte from 0xF0 up: that far below the largest offset; else, on an image of up to 64 bytes, the
// byte modulo the size plus 9, and on a larger one with 2 more bytes above it, likewise) and a
// value: a mode byte and either 8 raw bytes (mode multiple of 4) or a signed byte added to a
// boundary the mode picks, then scaled by 4 or moved by the base.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "batch_failures.hpp"
#include "batch_kernels.hpp"
#include "input_reader.hpp"
#include "kernel_sets.hpp"
#include "quarlin/relocation.hpp"

namespace {

using quarlin::BatchError;
using quarlin::Relocation;
using quarlin::fuzzing::InputReader;

constexpr std::size_t largest_offset = ~std::size_t{0};
constexpr std::size_t small_image = 64;
// Both sides of a page and of 64 KiB, and of the 1 MiB above which the batch may fetch ahead. The
// 32 MiB past which it takes the switched writer is left to the property tests: an image that
// large would slow every input that reached it a hundredfold.
constexpr std::size_t medium_sizes[] = {4095, 4096, 4097, 65535, 65536, 65537};
constexpr std::size_t large_sizes[] = {(1u << 20) - 1, 1u << 20, (1u << 20) + 1, (1u << 20) + 4097};
// Past the blocks of 256 entries the tests run in, the 64 steps sampled and the 32 fetched ahead.
constexpr std::size_t most_entries = 600;
// Where a shared buffer may put the list's first entry and the image's first byte.
constexpr std::size_t list_places = 48;
constexpr std::size_t image_places = (list_places + 8) * sizeof(Relocation);
// Values at which some type's tests change their verdict: field ends, scaled or not. The ends
// of 64 bits come from raw values and from a boundary less a delta.
constexpr std::uint64_t boundaries[] = {0,       0xFF,     0xFFFF,   0x10000,   0x40000,
                                        0x80000, 0x100000, 0x200000, 0xFFFFFFFF};

std::uint64_t read_value(InputReader& in, std::uint32_t image_base) {
    const std::uint8_t mode = in.byte();
    if (mode % 4 == 0) return in.little_endian(8);
    const std::uint64_t near =
        boundaries[(mode / 4) % std::size(boundaries)] + std::uint64_t(in.signed_byte());
    switch (mode % 4) {
        case 1:
            return near;
        case 2:
            return near * 4;
        default:
            return image_base + near;
    }
}

std::string describe(std::span<const std::uint8_t> image, std::span<const Relocation> list,
                     std::uint32_t image_base) {
    std::ostringstream out;
    out << "image_base 0x" << std::hex << image_base << ", " << std::dec << image.size()
        << " bytes of image [";
    for (const std::uint8_t b : image.first(std::min(image.size(), small_image)))
        out << ' ' << unsigned(b);
    out << (image.size() > small_image ? " ... ]\n" : " ]\n");
    for (const Relocation& r : list)
        out << "  offset 0x" << std::hex << r.offset << " type " << std::dec << r.type
            << " value 0x" << std::hex << r.value << '\n';
    return out.str();
}

[[noreturn]] void violated(const char* what, const std::string& details) {
    std::fprintf(stderr, "batch property violated: %s\n%s", what, details.c_str());
    __builtin_trap();
}

// Asked of the processor once, not on every input.
const std::vector<const quarlin::detail::KernelSet*>& kernel_sets() {
    static const auto sets = quarlin::testing::kernel_sets_here();
    return sets;
}

struct Case {
    std::size_t image_size;
    std::uint8_t layout;
    std::size_t list_at;   // in entries: in a shared buffer, or in the forced writers' copy
    std::size_t image_at;  // in bytes, for a shared buffer
    std::uint32_t image_base;
    std::span<std::uint8_t> image;
    std::vector<Relocation> list;
};

// A copy of `from` in `storage`, a static of the caller's kept from input to input: a fresh buffer
// of a megabyte comes as fresh pages from the sanitizer's allocator, and faulting them in cost
// more than all the rest of a case.
template <class T>
std::vector<T>& copy_into(std::vector<T>& storage, std::span<const T> from) {
    storage.assign(from.begin(), from.end());
    return storage;
}

// Recognisable bytes for the part of a large image that the input does not give, made once: a
// loop over a megabyte in instrumented code would cost more than the case itself.
const std::vector<std::uint8_t>& pattern() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> made(std::ranges::max(large_sizes));
        for (std::size_t i = 0; i < made.size(); ++i) made[i] = std::uint8_t(0xA5 ^ (i * 7));
        return made;
    }();
    return bytes;
}

Case read_case(InputReader& in) {
    Case c;
    const std::uint8_t size_byte = in.byte();
    if (size_byte < 0xF0) {
        c.image_size = size_byte % (small_image + 1);
    } else if (size_byte < 0xFF) {
        c.image_size = medium_sizes[(size_byte - 0xF0) % std::size(medium_sizes)];
    } else {
        c.image_size = large_sizes[in.byte() % std::size(large_sizes)];
    }
    c.layout = in.byte();
    if (c.layout != 0) {
        c.list_at = in.byte() % list_places;
        c.image_at = in.little_endian(2) % image_places;
    }
    c.image_base = in.byte() == 0 ? 0x4C000 : std::uint32_t(in.little_endian(4));
    static std::vector<std::uint8_t> image;
    c.image = copy_into(image, std::span(pattern()).first(c.image_size));
    for (std::size_t i = 0; i < std::min(c.image_size, small_image); ++i) c.image[i] = in.byte();
    while (!in.rest().empty() && c.list.size() < most_entries) {
        const std::uint8_t kind = in.byte();
        const std::uint32_t type = kind < 240 ? kind % 20 : std::uint32_t(in.little_endian(4));
        const std::size_t place = in.byte();
        const std::size_t spread = c.image_size > small_image ? in.little_endian(2) << 8 : 0;
        const std::size_t offset =
            place >= 0xF0 ? largest_offset - (place & 0xF) : (spread | place) % (c.image_size + 9);
        c.list.push_back({offset, type, read_value(in, c.image_base)});
    }
    if (c.layout == 0) c.list_at = c.list.size() % 8;
    return c;
}

// The loop of single calls on a copy: the final image, or the first failure.
struct Outcome {
    std::vector<std::uint8_t> image;
    std::optional<BatchError> failure;
};
const Outcome& one_by_one(std::span<const std::uint8_t> before, std::span<const Relocation> list,
                          std::uint32_t image_base) {
    static Outcome outcome;
    copy_into(outcome.image, before);
    outcome.failure.reset();
    for (std::size_t i = 0; i < list.size() && !outcome.failure; ++i) {
        auto result = quarlin::apply_relocation(outcome.image, list[i].offset, list[i].type,
                                                list[i].value, image_base);
        if (!result) outcome.failure = BatchError{i, std::move(result).error()};
    }
    return outcome;
}

// A copy of `bytes` whose last byte ends a page with no access after it, so that a writer that
// reads past the image's end faults even where it would store the bytes back unchanged. One
// mapping, grown as images grow, serves every input.
std::span<std::uint8_t> before_a_hole(std::span<const std::uint8_t> bytes) {
    static const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    static std::uint8_t* start = nullptr;
    static std::size_t room = 0;  // accessible bytes before the hole
    if (bytes.size() > room) {
        if (start != nullptr) munmap(start, room + page);
        room = (bytes.size() + page - 1) / page * page;
        void* mapped =
            mmap(nullptr, room + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) std::abort();
        start = static_cast<std::uint8_t*>(mapped);
        mprotect(start + room, page, PROT_NONE);
    }
    const std::span<std::uint8_t> image(start + room - bytes.size(), bytes.size());
    std::ranges::copy(bytes, image.begin());
    return image;
}

// Each writer of every set here, forced on a copy of `before` before a hole with the list from
// entry `list_at` of a buffer, must give the loop's image.
void expect_every_writer_as_the_loop(std::span<const std::uint8_t> before,
                                     std::span<const Relocation> list, std::size_t list_at,
                                     const std::vector<std::uint8_t>& expected,
                                     std::uint32_t image_base) {
    std::vector<Relocation> stored(list_at + list.size());
    std::ranges::copy(list, stored.begin() + std::ptrdiff_t(list_at));
    for (const quarlin::detail::KernelSet* set : kernel_sets()) {
        for (const quarlin::detail::NamedWriter& writer : set->writers) {
            const std::span<std::uint8_t> image = before_a_hole(before);
            writer.write(image, std::span(stored).subspan(list_at), image_base);
            if (!std::ranges::equal(image, expected)) {
                const std::string shown = std::string(set->name) + " writer " +
                                          std::string(writer.name) + ", list from entry " +
                                          std::to_string(list_at) + '\n';
                violated("a writer gave a different image",
                         shown + describe(before, list, image_base));
            }
            if (writer.write_beside == nullptr) continue;
            // The values beside a copy of the list whose own values would write other bits.
            std::vector<Relocation> turned(stored);
            std::vector<std::uint64_t> values(stored.size());
            for (std::size_t i = 0; i < stored.size(); ++i) {
                values[i] = stored[i].value;
                turned[i].value = ~stored[i].value;
            }
            const std::span<std::uint8_t> beside = before_a_hole(before);
            writer.write_beside(beside, std::span(turned).subspan(list_at), values.data() + list_at,
                                image_base);
            if (!std::ranges::equal(beside, expected))
                violated("a writer given the values beside the list gave a different image",
                         std::string(set->name) + " writer " + std::string(writer.name) + '\n' +
                             describe(before, list, image_base));
        }
    }
}

// The test pass of every set here must stop at the loop's first failure.
void expect_every_test_pass_as_the_loop(std::span<const std::uint8_t> image,
                                        std::span<const Relocation> list, const Outcome& expected,
                                        std::uint32_t image_base) {
    const std::size_t first = expected.failure ? expected.failure->index : list.size();
    const auto checks = quarlin::detail::checks_for(image.size(), image_base);
    for (const quarlin::detail::KernelSet* set : kernel_sets()) {
        if (set->first_failing(checks, list) != first)
            violated("a set's test pass stopped elsewhere",
                     "set " + std::string(set->name) + '\n' + describe(image, list, image_base));
    }
}

// The list with every entry made of its first entry's type, which the passes for lists of one type
// take while it is: the test pass of every set here must stop where single checks first fail.
void expect_every_one_type_pass_as_single_checks(std::span<const std::uint8_t> image,
                                                 std::span<const Relocation> list,
                                                 std::uint32_t image_base) {
    if (list.empty()) return;
    static std::vector<Relocation> storage;
    std::vector<Relocation>& same = copy_into(storage, list);
    for (Relocation& r : same) r.type = list[0].type;
    std::size_t first = 0;
    while (first < same.size() &&
           quarlin::check_relocation(image.size(), same[first].offset, same[first].type,
                                     same[first].value, image_base))
        ++first;
    const auto checks = quarlin::detail::checks_for(image.size(), image_base);
    for (const quarlin::detail::KernelSet* set : kernel_sets()) {
        if (set->first_failing(checks, same) != first)
            violated("a set's test pass stopped elsewhere on a list of one type",
                     "set " + std::string(set->name) + ", first failing " + std::to_string(first) +
                         '\n' + describe(image, same, image_base));
    }
}

// The batch on `image` must give what the loop gives on a copy of `before`; `list_at` is where
// the forced writers' copy of the list starts, if they run.
void expect_the_loops_outcome(std::span<std::uint8_t> image, std::span<const Relocation> list,
                              std::uint32_t image_base,
                              std::optional<std::size_t> list_at = std::nullopt) {
    static std::vector<std::uint8_t> copy;
    const std::vector<std::uint8_t>& before = copy_into(copy, std::span<const std::uint8_t>(image));
    const std::vector<Relocation> entries(list.begin(), list.end());
    const Outcome& expected = one_by_one(before, entries, image_base);
    const auto result = quarlin::apply_relocations(image, list, image_base);
    const auto unchanged = [&] { return std::ranges::equal(image, before); };
    expect_every_test_pass_as_the_loop(before, entries, expected, image_base);
    expect_every_one_type_pass_as_single_checks(before, entries, image_base);
    if (expected.failure) {
        if (result)
            violated("the batch passed where a single call failed",
                     describe(before, entries, image_base));
        if (!(result.error() == *expected.failure)) {
            std::ostringstream shown;
            shown << "batch: " << result.error() << "\nsingle calls: " << *expected.failure << '\n';
            violated("a different first failure",
                     shown.str() + describe(before, entries, image_base));
        }
        if (!unchanged())
            violated("a failed batch changed the image", describe(before, entries, image_base));
    } else {
        if (!result)
            violated("the batch failed where every single call passed",
                     describe(before, entries, image_base));
        if (!std::ranges::equal(image, expected.image))
            violated("a different final image", describe(before, entries, image_base));
        if (list_at)
            expect_every_writer_as_the_loop(before, entries, *list_at, expected.image, image_base);
    }
}

// check_relocation against each single call, and check_relocations against single calls on a copy
// that go on past each failure, whose verdicts depend on the image's size alone: every failing
// entry in order, each with its error; under a limit, the first ones. It takes no image, so a list
// stored anywhere is tested as any other.
void expect_every_failure(std::span<const std::uint8_t> image, std::span<const Relocation> list,
                          std::uint32_t image_base) {
    std::vector<std::uint8_t> copy(image.begin(), image.end());
    const std::vector<Relocation> entries(list.begin(), list.end());
    std::vector<BatchError> expected;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Relocation& r = entries[i];
        auto result = quarlin::apply_relocation(copy, r.offset, r.type, r.value, image_base);
        if (quarlin::check_relocation(image.size(), r.offset, r.type, r.value, image_base) !=
            result)
            violated("check_relocation differs from apply_relocation",
                     describe(image, std::span(&r, 1), image_base));
        if (!result) expected.push_back({i, std::move(result).error()});
    }
    const auto found = quarlin::check_relocations(image.size(), list, image_base);
    if (found != expected) {
        std::ostringstream shown;
        shown << found.size() << " failures found, " << expected.size() << " by single calls\n";
        for (std::size_t i = 0; i < std::min(found.size(), expected.size()); ++i)
            if (!(found[i] == expected[i]))
                shown << "found " << found[i] << "\nsingle calls " << expected[i] << '\n';
        violated("check_relocations differs from single calls",
                 shown.str() + describe(image, entries, image_base));
    }
    // The scalar pass alone, which the AVX-512 one leaves only the tail to where it runs.
    std::vector<std::size_t> scalar;
    auto take = [&](std::size_t index) {
        scalar.push_back(index);
        return true;
    };
    quarlin::detail::each_failing_scalar(quarlin::detail::checks_for(image.size(), image_base),
                                         list, 0, take);
    if (!std::ranges::equal(scalar, expected, {}, {}, &BatchError::index))
        violated("the scalar pass found other failures than single calls",
                 describe(image, entries, image_base));
    const std::size_t limit = expected.size() / 2;
    const auto first = quarlin::check_relocations(image.size(), list, image_base, limit);
    if (!std::ranges::equal(first, std::span(expected).first(limit)))
        violated("check_relocations with a limit gave other than the first failures",
                 describe(image, entries, image_base));
}

// The first entry of `list` with a byte in `image`, found byte by byte.
std::optional<std::size_t> first_shared_entry(std::span<const std::uint8_t> image,
                                              std::span<const Relocation> list) {
    const auto in_image = [&](const void* byte) {
        return !image.empty() && std::less_equal<const void*>{}(image.data(), byte) &&
               std::less<const void*>{}(byte, image.data() + image.size());
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&list[i]);
        for (std::size_t b = 0; b < sizeof(Relocation); ++b)
            if (in_image(bytes + b)) return i;
    }
    return std::nullopt;
}

// One buffer holds the list, from entry `list_at`, and the image, from byte `image_at`, written in
// that order where they overlap. The batch must refuse a list that shares a byte with the image
// and change nothing; else act as the loop, and change no byte outside the image.
void shared_buffer(const Case& c) {
    const std::size_t entries =
        std::max(c.list_at + c.list.size(), (c.image_at + c.image_size) / sizeof(Relocation) + 1);
    static std::vector<Relocation> buffer;
    buffer.assign(entries + 1, Relocation{});
    const auto bytes = std::as_writable_bytes(std::span(buffer));
    const std::span<std::uint8_t> image(reinterpret_cast<std::uint8_t*>(bytes.data()) + c.image_at,
                                        c.image_size);
    std::ranges::copy(c.image, image.begin());
    std::ranges::copy(c.list, buffer.begin() + std::ptrdiff_t(c.list_at));
    const std::span<const Relocation> list(buffer.data() + c.list_at, c.list.size());
    static std::vector<std::byte> buffer_copy;
    static std::vector<std::uint8_t> image_copy;
    const std::vector<std::byte>& before =
        copy_into(buffer_copy, std::span<const std::byte>(bytes));
    const std::vector<std::uint8_t>& image_before =
        copy_into(image_copy, std::span<const std::uint8_t>(image));
    const std::vector<Relocation> list_before(list.begin(), list.end());
    expect_every_failure(image, list, c.image_base);

    if (const auto shared = first_shared_entry(image, list)) {
        const auto result = quarlin::apply_relocations(image, list, c.image_base);
        const BatchError refusal{*shared,
                                 quarlin::ElfError::link("relocation list overlaps section")};
        if (result || !(result.error() == refusal)) {
            std::ostringstream shown;
            shown << "list from entry " << c.list_at << ", image from byte " << c.image_at
                  << ": expected " << refusal << '\n';
            violated("a list stored in its image was not refused",
                     shown.str() + describe(image_before, list_before, c.image_base));
        }
        if (!std::ranges::equal(bytes, before))
            violated("a refused list changed the buffer",
                     describe(image_before, list_before, c.image_base));
        return;
    }
    expect_the_loops_outcome(image, list, c.image_base);
    const auto outside_unchanged = [&](std::size_t from, std::size_t to) {
        return std::equal(bytes.begin() + std::ptrdiff_t(from), bytes.begin() + std::ptrdiff_t(to),
                          before.begin() + std::ptrdiff_t(from));
    };
    if (!outside_unchanged(0, c.image_at) ||
        !outside_unchanged(c.image_at + c.image_size, bytes.size()))
        violated("the batch wrote outside the image",
                 describe(image_before, list_before, c.image_base));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputReader in(data, size);
    Case c = read_case(in);
    if (c.layout == 0) {
        // An empty list here has no storage at all, as a linker's empty vector has none.
        expect_every_failure(c.image, c.list, c.image_base);
        const bool small = c.image_size <= std::ranges::max(medium_sizes);
        expect_the_loops_outcome(c.image, c.list, c.image_base,
                                 small ? std::optional(c.list_at) : std::nullopt);
    } else {
        shared_buffer(c);
    }
    return 0;
}
