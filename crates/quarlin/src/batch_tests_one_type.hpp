#pragma once

// The AVX-512 set's test pass for a list of one type, eight lanes of words at a time: with the type
// fixed, each word of an entry is tested alike whatever the entry, so the pass reads the list as
// words and tests a whole block at once. Written with the compiler's vector extension; two lanes
// of it, for the scalar set, took 0.48 ns an entry against 0.37 for the scalar loop, and are not
// used.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "batch_tests.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin::detail {

static_assert(sizeof(Relocation) == 24 && offsetof(Relocation, offset) == 0 &&
                  offsetof(Relocation, type) == 8 && offsetof(Relocation, value) == 16,
              "an entry is three words: offset, type (with padding), value");

template <std::size_t lanes>
using Words [[gnu::vector_size(8 * lanes)]] = std::uint64_t;

// The type's bits in an entry's second word, whose other half is padding.
inline constexpr std::uint64_t type_bits =
    std::endian::native == std::endian::little ? 0x0000'0000'FFFF'FFFF : 0xFFFF'FFFF'0000'0000;
inline constexpr int type_shift = std::endian::native == std::endian::little ? 0 : 32;
inline constexpr std::uint64_t top_bit = std::uint64_t{1} << 63;

// Three vectors of `lanes` words hold `lanes` entries, lane l of vector v being word
// (lanes * v + l) % 3 of some entry; each of the three has its own constants. An entry passes when
// every word's difference from `subtract` has none of the `tested` bits, and its offset word none
// of `raw_tested`. For the offset, the difference is offset + 2^63 - end, whose top bit is clear
// exactly for the offsets below the end, but for those at 2^63 + end and up, whose own top bit
// catches them.
template <std::size_t lanes>
struct OneTypeTests {
    std::array<Words<lanes>, 3> subtract, tested, raw_tested;
};

template <std::size_t lanes>
OneTypeTests<lanes> one_type_tests(const Check& check, std::uint32_t type) noexcept {
    OneTypeTests<lanes> tests{};
    // A row without a field that any entry passes (type 0's) passes every offset: nothing of its
    // offset word is tested.
    const std::uint64_t offset_tested = check.offset_mask == 0 ? 0 : top_bit;
    for (std::size_t v = 0; v < 3; ++v) {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            switch ((lanes * v + lane) % 3) {
                case 0:
                    tests.subtract[v][lane] = check.offset_end - top_bit;
                    tests.tested[v][lane] = offset_tested;
                    tests.raw_tested[v][lane] = offset_tested;
                    break;
                case 1:
                    tests.subtract[v][lane] = std::uint64_t{type} << type_shift;
                    tests.tested[v][lane] = type_bits;
                    break;
                default:
                    tests.subtract[v][lane] = check.base;
                    tests.tested[v][lane] = check.tested;
                    break;
            }
        }
    }
    return tests;
}

// Whether every entry of `block`, a multiple of `lanes` entries long, is of the tests' type and
// passes: the differences and the words or-ed together, tested once (0.10-0.15 ns an entry in
// 64 KiB with eight lanes against 0.16-0.20 for the mixed AVX-512 pass, which looks types up).
template <std::size_t lanes>
[[gnu::always_inline]] inline bool all_of_type_pass(const OneTypeTests<lanes>& tests,
                                                    std::span<const Relocation> block) noexcept {
    std::array<Words<lanes>, 3> differences{}, words{};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
    for (std::size_t i = 0; i < block.size(); i += lanes) {
        for (std::size_t v = 0; v < 3; ++v) {
            Words<lanes> word;
            std::memcpy(&word, bytes + 8 * (3 * i + lanes * v), sizeof word);
            differences[v] |= word - tests.subtract[v];
            words[v] |= word;
        }
    }
    Words<lanes> failed{};
    for (std::size_t v = 0; v < 3; ++v)
        failed |= (differences[v] & tests.tested[v]) | (words[v] & tests.raw_tested[v]);
    std::uint64_t any = 0;
    for (std::size_t lane = 0; lane < lanes; ++lane) any |= failed[lane];
    return any == 0;
}

// How many entries from the start, in whole blocks, are of the first entry's type and pass: a
// look at the first eight first, so that a mixed list leaves at once. Called where the vectors of
// `lanes` words are the processor's own, since the function is compiled into its caller.
template <std::size_t lanes>
[[gnu::always_inline]] inline std::size_t one_type_prefix(
    const Checks& checks, std::span<const Relocation> relocations) noexcept {
    constexpr std::size_t first_look = 8;
    static_assert(first_look % lanes == 0 && block_size % lanes == 0);
    if (relocations.size() < first_look) return 0;
    const std::uint32_t type = relocations[0].type;
    const Check& check = checks[rule_index(type)];
    // No entry of the type passes (a rejected number, a field wider than the image): the tests
    // below leave a row without a field its offsets untested, as type 0 wants.
    if (check.offset_end == 0) return 0;
    const OneTypeTests<lanes> tests = one_type_tests<lanes>(check, type);
    if (!all_of_type_pass(tests, relocations.first(first_look))) return 0;
    const std::size_t whole = relocations.size() - relocations.size() % lanes;
    std::size_t start = 0;
    while (start < whole) {
        const auto block = relocations.subspan(start, std::min(block_size, whole - start));
        if (!all_of_type_pass(tests, block)) break;
        start += block.size();
    }
    return start;
}

}  // namespace quarlin::detail
