// quarlin-checks: the library's scenario checks, run by the unitcheck harness.

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include <quarlin/quarlin.hpp>
#include <unitcheck/unitcheck.hpp>

namespace quarlin::tests {
namespace {

constexpr std::uint32_t image_base = 0x4C000;

// apply_relocation takes the kind as a raw number, so the enum's underlying value is handed over.
constexpr std::uint32_t relocation(RelocationKind kind) {
    return std::to_underlying(kind);
}

// A four-byte image buffer holding `word` little-endian.
constexpr std::array<std::uint8_t, 4> image_of(std::uint32_t word) {
    return {std::uint8_t(word), std::uint8_t(word >> 8), std::uint8_t(word >> 16),
            std::uint8_t(word >> 24)};
}

// The buffer taken back as exactly four bytes, read as a little-endian word.
constexpr std::uint32_t word_of(std::span<const std::uint8_t, 4> bytes) {
    // Each byte is widened before its shift; a bare uint8_t would promote to signed int, and << 24
    // could reach the sign bit.
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

}  // namespace

void applies_dazodavu_fields() {
    {
        // 703710 is 0xABCDE and fills the low 20 bits; the 0xFFF above them must survive the
        // write.
        auto bytes = image_of(0xFFF00000);
        unitcheck::expect_ok(
            apply_relocation(bytes, 0, relocation(RelocationKind::Field20), 703710, image_base));
        unitcheck::expect_eq(word_of(bytes), std::uint32_t{0xFFFABCDE});
    }
    {
        // The value is stored divided by 4: 327968 / 4 = 81992, with image_base not subtracted.
        // The mask keeps the low 19 bits only.
        auto bytes = image_of(0xFFF80000);
        unitcheck::expect_ok(apply_relocation(bytes, 0, relocation(RelocationKind::Field19Scaled4),
                                              327968, image_base));
        unitcheck::expect_eq(word_of(bytes) & 0x7FFFF, std::uint32_t{81992});
    }
}

void run_relocation_is_image_relative() {
    // The stored number depends on 0x50000 - 0x4C000 = 0x4000, not on 0x50000 itself. The mask
    // skips bits 12 to 15, which start out set.
    auto bytes = image_of(0xFFF0F000);
    unitcheck::expect_ok(
        apply_relocation(bytes, 0, relocation(RelocationKind::Run), 0x50000, image_base));
    const std::uint32_t word = word_of(bytes);
    unitcheck::expect_eq(word & 0xF0FFF, std::uint32_t{0x10000});
}

void section_alignment_uses_absolute_image_address() {
    // 311516 is 12 past a multiple of 16, so it moves up by 4; 311520 is already a multiple and
    // must stay.
    unitcheck::expect_eq(unitcheck::expect_ok(align_address(311516, 16)), std::uint32_t{311520});
    unitcheck::expect_eq(unitcheck::expect_ok(align_address(311520, 16)), std::uint32_t{311520});
}

// A new check has to be added here too, since main hands only this array to the harness.
constexpr std::array checks{
    unitcheck::check("tests::applies_dazodavu_fields", &applies_dazodavu_fields),
    unitcheck::check("tests::run_relocation_is_image_relative", &run_relocation_is_image_relative),
    unitcheck::check("tests::section_alignment_uses_absolute_image_address",
                     &section_alignment_uses_absolute_image_address),
};

}  // namespace quarlin::tests

int main(int argc, char** argv) {
    return unitcheck::run(quarlin::tests::checks, argc, argv);
}
