// The REL lists and the failure reasons against the models of the tests: apply_rel_relocations
// and its C form against single calls on the image as it was (the same image, index and error, or
// the refusal of a list stored in its image), also with each kernel set the processor runs;
// check_rel_relocations and quarlin_each_rel_failure against every failure of the model, the C one
// stopped where the input says; quarlin_check_rel_relocations with a `failed` array that may lie
// over the image; and for each entry diagnose_relocation and both lines against the failure model,
// the C lines at a capacity the input picks.
//
// Input, read front to back (missing bytes read as zero): the image size (a byte modulo 41, or
// for 0xFE 272, a quarter of a byte an entry of the longest lists, or for 0xFF 4096); a base byte
// (0 for 0x4C000, else 4 bytes of base follow); a fill byte for the image (0: the next 40 bytes, 1:
// all ones, else all that byte); a layout byte (bit 0: the list lies in one buffer with the image;
// bits 1-3: where the list starts in it; bits 4-7: the C callback's stop); a repeat byte (the list
// is repeated up to that many times, so that it passes the 1024 entries kept on the stack); a
// capacity byte; then entries until the input ends: a type byte (modulo 20, or 255 for 4294967295),
// an offset byte (from 0xF0 up that far below the largest offset, else modulo the size plus 9) and
// a value (a mode byte: 0 for 8 raw bytes, 1 for the two's complement of the field's addend plus a
// signed byte, so that S + A is near 2^64, else a signed byte added to a boundary the mode picks).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "failure_model.hpp"
#include "input_reader.hpp"
#include "kernel_sets.hpp"
#include "quarlin/quarlin.h"
#include "quarlin/quarlin.hpp"
#include "rel_apply.hpp"
#include "rel_model.hpp"

namespace {

using quarlin::BatchError;
using quarlin::Relocation;
using quarlin::fuzzing::InputReader;
using quarlin::testing::Bytes;

constexpr std::uint64_t boundaries[] = {0,       0xFF,     0xFFFF,   0x10000,     0x40000,
                                        0x80000, 0x100000, 0x200000, 0xFFFF'FFFF, 0x4C000};
constexpr std::size_t most_entries = 1100;

[[noreturn]] void fail(const char* what, std::size_t index) {
    std::fprintf(stderr, "rel-fuzz: %s (entry %zu)\n", what, index);
    std::abort();
}

void require(bool condition, const char* what, std::size_t index = 0) {
    if (!condition) fail(what, index);
}

int stop_after(void* context, std::size_t index, const quarlin_error* error) {
    auto& seen = *static_cast<std::vector<BatchError>*>(context);
    seen.push_back({index, quarlin::ElfError::link(error->message)});
    return seen.size() % 16 == 0 ? 1 : 0;  // stops at 16; the input's stop is checked apart
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputReader in(data, size);
    const std::uint8_t size_byte = in.byte();
    const std::size_t image_size = size_byte == 0xFF   ? 4096
                                   : size_byte == 0xFE ? 272
                                                       : size_byte % 41;
    const std::uint8_t base_byte = in.byte();
    const auto image_base = base_byte == 0 ? 0x4C000u : std::uint32_t(in.little_endian(4));
    const std::uint8_t fill = in.byte();
    Bytes original(image_size);
    for (std::size_t i = 0; i < image_size; ++i)
        original[i] = fill == 0 ? (i < 40 ? in.byte() : std::uint8_t(i)) : fill == 1 ? 0xFF : fill;
    const std::uint8_t layout = in.byte();
    const std::size_t repeats = 1 + in.byte() % 8 * (in.byte() % 2 == 0 ? 1 : 150);
    const std::size_t capacity = in.byte() % 24;

    std::vector<Relocation> entries;
    while (!in.rest().empty() && entries.size() < 64) {
        const std::uint8_t type_byte = in.byte();
        const std::uint32_t type = type_byte == 255 ? 4294967295u : type_byte % 20u;
        const std::uint8_t offset_byte = in.byte();
        const std::size_t offset = offset_byte >= 0xF0 ? ~std::size_t{0} - (offset_byte - 0xF0)
                                                       : offset_byte % (image_size + 9);
        const std::uint8_t mode = in.byte();
        std::uint64_t value = 0;
        if (mode == 0) {
            value = in.little_endian(8);
        } else if (mode == 1) {
            const auto addend = quarlin::testing::value_to_reapply(original, offset, type, 0);
            value = 0 - addend.value_or(0) + std::uint64_t(in.signed_byte());
        } else {
            value = boundaries[mode % std::size(boundaries)] * (mode / 16 % 2 == 0 ? 1 : 4) +
                    std::uint64_t(in.signed_byte());
        }
        entries.push_back({offset, type, value});
    }
    std::vector<Relocation> list;
    for (std::size_t r = 0; r < repeats && list.size() + entries.size() <= most_entries; ++r)
        list.insert(list.end(), entries.begin(), entries.end());

    // The whole list against the model, in C++ and C, on an image of its own.
    const auto expected = quarlin::testing::rel_one_by_one(original, list, image_base);
    Bytes image = original;
    const auto applied = quarlin::apply_rel_relocations(image, list, image_base);
    require(applied.has_value() == !expected.failure.has_value(), "verdict differs from the model");
    if (!applied) require(applied.error() == *expected.failure, "error differs from the model");
    require(image == expected.image, "image differs from the model");
    // Asked of the processor once, not on every input.
    static const auto kernel_sets = quarlin::testing::kernel_sets_here();
    for (const quarlin::detail::KernelSet* set : kernel_sets) {
        Bytes set_image = original;
        const auto set_applied = quarlin::detail::apply_rel_with(*set, set_image, list, image_base);
        require(set_applied == applied && set_image == image, "a kernel set differs");
    }
    const auto* c_list = reinterpret_cast<const quarlin_relocation*>(list.data());
    Bytes c_image = original;
    std::size_t failed_index = 0;
    quarlin_error error;
    const int status = quarlin_apply_rel_relocations(
        c_image.data(), c_image.size(), c_list, list.size(), image_base, &failed_index, &error);
    require((status != 0) == !applied.has_value() && c_image == image, "C apply differs");
    if (!applied)
        require(failed_index == applied.error().index &&
                    applied.error().error.message() == error.message,
                "C apply's failure differs");

    std::vector<BatchError> failures;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (auto why = quarlin::testing::rel_failure(original, list[i], image_base))
            failures.push_back({i, quarlin::ElfError::link(*why)});
    require(quarlin::check_rel_relocations(original, list, image_base) == failures,
            "check_rel_relocations differs from the model");
    std::vector<BatchError> seen;
    require(quarlin_each_rel_failure(original.data(), original.size(), c_list, list.size(),
                                     image_base, stop_after, &seen, nullptr) == 0,
            "each_rel_failure failed");
    require(seen.size() == std::min<std::size_t>(failures.size(), 16) &&
                std::equal(seen.begin(), seen.end(), failures.begin()),
            "each_rel_failure differs from the model");

    // Each entry's reason and lines, in C++ and C.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Relocation& r = entries[i];
        const auto why =
            quarlin::diagnose_relocation(image_size, r.offset, r.type, r.value, image_base);
        require(why.has_value() ==
                    quarlin::testing::reason(image_size, r.offset, r.type, r.value, image_base)
                        .has_value(),
                "diagnose differs from the model", i);
        if (why)
            require(why->reason == *quarlin::testing::reason(image_size, r.offset, r.type, r.value,
                                                             image_base),
                    "reason differs from the model", i);
        const std::string line =
            quarlin::describe_relocation_failure(image_size, r.offset, r.type, r.value, image_base);
        require(line == quarlin::testing::failure_line(image_size, r.offset, r.type, r.value,
                                                       image_base),
                "line differs from the model", i);
        const std::string rel_line = quarlin::describe_rel_relocation_failure(
            original, r.offset, r.type, r.value, image_base);
        require(rel_line.empty() == !quarlin::testing::rel_failure(original, r, image_base),
                "REL line's verdict differs from the model", i);
        std::vector<char> text(capacity + 1, '#');
        const int length = quarlin_describe_rel_relocation_failure(
            original.data(), original.size(), r.offset, r.type, r.value, image_base,
            capacity == 0 ? nullptr : text.data(), capacity);
        require(length == int(rel_line.size()), "C line's length differs", i);
        if (capacity != 0) {
            const std::size_t shown = std::min(capacity - 1, rel_line.size());
            require(std::memcmp(text.data(), rel_line.data(), shown) == 0 && text[shown] == '\0',
                    "C line differs", i);
        }
        require(text[capacity] == '#', "C line wrote past its capacity", i);
    }

    // A list stored in one buffer with its image: refused where they share a byte, else applied;
    // and a `failed` array over the image, refused before any index is written.
    if (layout & 1) {
        const std::size_t list_at = (layout >> 1 & 7) * 8;
        std::vector<std::uint8_t> buffer(list_at + list.size() * sizeof(Relocation) + image_size +
                                         64);
        if (!list.empty())
            std::memcpy(buffer.data() + list_at, list.data(), list.size() * sizeof(Relocation));
        std::copy(original.begin(), original.end(), buffer.begin() + (layout >> 4) * 4);
        const std::span<std::uint8_t> shared_image(buffer.data() + (layout >> 4) * 4, image_size);
        const std::span<const Relocation> shared_list(
            reinterpret_cast<const Relocation*>(buffer.data() + list_at), list.size());
        const std::vector<std::uint8_t> before = buffer;
        const Bytes image_before(shared_image.begin(), shared_image.end());
        const std::vector<Relocation> list_before(shared_list.begin(), shared_list.end());
        const auto shared = quarlin::apply_rel_relocations(shared_image, shared_list, image_base);
        const bool overlaps = !list.empty() && image_size != 0 &&
                              list_at < (layout >> 4) * 4 + image_size &&
                              (layout >> 4) * 4 < list_at + list.size() * sizeof(Relocation);
        if (overlaps) {
            require(!shared && shared.error().error.message() == "relocation list overlaps section",
                    "a list in its image is not refused");
            require(buffer == before, "a refused list changed the buffer");
        } else {
            const auto alone =
                quarlin::testing::rel_one_by_one(image_before, list_before, image_base);
            require(Bytes(shared_image.begin(), shared_image.end()) == alone.image,
                    "a list beside its image differs from the model");
        }
        std::copy(original.begin(), original.end(), shared_image.begin());
        std::size_t count = 99;
        auto* const indices = reinterpret_cast<std::size_t*>(buffer.data());
        const std::size_t room = std::min(capacity, buffer.size() / sizeof(std::size_t));
        const std::vector<std::uint8_t> again = buffer;
        const int checked =
            quarlin_check_rel_relocations(shared_image.data(), image_size, c_list, list.size(),
                                          image_base, indices, room, &count, nullptr);
        if (room != 0 && image_size != 0 && (layout >> 4) * 4 < room * sizeof(std::size_t)) {
            require(checked != 0 && count == 0 && buffer == again, "failed over the image");
        } else {
            require(count == failures.size() && (checked != 0) == !failures.empty(),
                    "C check differs from the model");
        }
    }
    return 0;
}
