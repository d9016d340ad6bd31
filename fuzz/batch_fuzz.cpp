// apply_relocations against apply_relocation one entry at a time on a copy: the same final image
// when every entry passes; else the same index and error, and the image untouched.
//
// Input, read front to back (missing bytes read as zero): the image size (a byte, up to 64); a
// base byte, 0 for 0x4C000, else 4 bytes of base follow; the image's bytes; then entries until
// the input ends. An entry is a type byte (below 240 the number is it modulo 20, else 4 bytes of
// number follow), an offset byte (from 0xF0 up: that far below the largest offset, else modulo the
// size plus 9) and a value: a mode byte and either 8 raw bytes (mode multiple of 4) or a signed
// byte added to a boundary the mode picks, then scaled by 4 or moved by the base.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "input_reader.hpp"
#include "quarlin/relocation.hpp"

namespace {

using quarlin::BatchError;
using quarlin::Relocation;
using quarlin::fuzzing::InputReader;

constexpr std::size_t largest_offset = ~std::size_t{0};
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
    out << "image_base 0x" << std::hex << image_base << " image [";
    for (const std::uint8_t b : image) out << ' ' << unsigned(b);
    out << " ]\n";
    for (const Relocation& r : list)
        out << "  offset 0x" << r.offset << " type " << std::dec << r.type << " value 0x"
            << std::hex << r.value << '\n';
    return out.str();
}

[[noreturn]] void violated(const char* what, const std::string& details) {
    std::fprintf(stderr, "batch property violated: %s\n%s", what, details.c_str());
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputReader in(data, size);
    const std::size_t image_size = in.byte() % 65;
    const std::uint32_t image_base = in.byte() == 0 ? 0x4C000 : std::uint32_t(in.little_endian(4));
    std::vector<std::uint8_t> before(image_size);
    for (auto& b : before) b = in.byte();
    std::vector<Relocation> list;
    while (!in.rest().empty() && list.size() < 256) {
        const std::uint8_t kind = in.byte();
        const std::uint32_t type = kind < 240 ? kind % 20 : std::uint32_t(in.little_endian(4));
        const std::uint8_t place = in.byte();
        const std::size_t offset =
            place >= 0xF0 ? largest_offset - (place & 0xF) : place % (image_size + 9);
        list.push_back({offset, type, read_value(in, image_base)});
    }

    std::vector<std::uint8_t> expected = before;
    std::optional<BatchError> failure;
    for (std::size_t i = 0; i < list.size() && !failure; ++i) {
        auto result = quarlin::apply_relocation(expected, list[i].offset, list[i].type,
                                                list[i].value, image_base);
        if (!result) failure = BatchError{i, std::move(result).error()};
    }

    std::vector<std::uint8_t> image = before;
    const auto result = quarlin::apply_relocations(image, list, image_base);
    if (failure) {
        if (result)
            violated("the batch passed where a single call failed",
                     describe(before, list, image_base));
        if (!(result.error() == *failure)) {
            std::ostringstream shown;
            shown << "batch: " << result.error() << "\nsingle calls: " << *failure << '\n';
            violated("a different first failure", shown.str() + describe(before, list, image_base));
        }
        if (image != before)
            violated("a failed batch changed the image", describe(before, list, image_base));
    } else {
        if (!result)
            violated("the batch failed where every single call passed",
                     describe(before, list, image_base));
        if (image != expected)
            violated("a different final image", describe(before, list, image_base));
    }
    return 0;
}
