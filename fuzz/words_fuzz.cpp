// align, align_address, the read_uN and write against their arithmetic definitions, computed
// exactly in 128 bits.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "input_reader.hpp"
#include "quarlin/image.hpp"

namespace {

using quarlin::ElfError;
using quarlin::fuzzing::hex;
using quarlin::fuzzing::hex_bytes;
using quarlin::fuzzing::InputReader;
using u128 = unsigned __int128;

// Kept in 128 bits so that a rounded result can be compared with the limit before it is narrowed;
// a 64-bit sum would already have wrapped.
constexpr u128 max64 = std::numeric_limits<std::uint64_t>::max();
constexpr u128 max32 = std::numeric_limits<std::uint32_t>::max();

// These texts are matched character for character against the library's messages, so a change of
// wording there has to be repeated here.
constexpr std::string_view non_power = "non-power-of-two section alignment";
constexpr std::string_view overflow = "alignment overflow";
constexpr std::string_view address_overflow = "aligned address overflow";
constexpr std::string_view outside = "relocation outside section";

// The expected result: a value, or the exact failure message.
template <class T>
struct Expected {
    // A set value means success is expected and `message` is ignored; an empty one means failure
    // with exactly `message`.
    std::optional<T> value;
    std::string_view message;
};

// Aborting is what makes the fuzzer record the input as a crash. Because this never returns,
// callers may rely on the condition they tested holding afterwards.
[[noreturn]] void violated(const std::string& operation, const std::string& what) {
    std::fprintf(stderr, "word property violated in %s: %s\n", operation.c_str(), what.c_str());
    std::abort();
}

// Compares a result with the expectation: same outcome, same value or same Link message.
template <class T, class Show>
void compare(const std::string& operation, const quarlin::Result<T>& actual,
             const Expected<T>& expected, Show show) {
    // Two successes are settled first, then an unexpected success, so `error()` below is reached
    // only when `actual` really holds an error.
    if (actual.has_value() && expected.value) {
        if (*actual != *expected.value)
            violated(operation,
                     "returned " + show(*actual) + ", expected " + show(*expected.value));
        return;
    }
    if (actual.has_value())
        violated(operation, "returned " + show(*actual) + ", expected failure \"" +
                                std::string(expected.message) + "\"");
    const ElfError& error = actual.error();
    // The kind is checked before the outcome, so a failure of the wrong kind is reported as such
    // even where success was expected.
    if (error.kind() != ElfError::Kind::Link) violated(operation, "the error is not a Link error");
    if (expected.value)
        violated(operation, "failed with \"" + std::string(error.message()) + "\", expected " +
                                show(*expected.value));
    if (error.message() != expected.message)
        violated(operation, "failed with \"" + std::string(error.message()) + "\", expected \"" +
                                std::string(expected.message) + "\"");
}

// Values near 0, 2^32 and 2^64, near a power of two, or anything.
std::uint64_t decode_word(InputReader& in) {
    std::uint64_t anchor = 0;
    // Remainders 6 and 7 both reach the default, so arbitrary words come up twice as often as any
    // single anchor. Cases 4, 5 and the default take further input before the final offset byte.
    switch (in.byte() % 8) {
        case 0:
            anchor = 0;
            break;
        case 1:
            anchor = std::uint64_t{1} << 32;
            break;
        case 2:
            anchor = std::uint64_t(max64);
            break;
        case 3:
            anchor = std::uint64_t{1} << 63;
            break;
        case 4:
            anchor = std::uint64_t{1} << (in.byte() % 64);
            break;
        case 5:
            anchor = in.little_endian(4);
            break;
        default:
            anchor = in.little_endian(8);
            break;
    }
    // A negative byte converts to a huge unsigned word, so the addition subtracts: anchor 0 with
    // -1 gives 2^64 - 1, and anchor 2^64 - 1 with +1 gives 0.
    return anchor + std::uint64_t(in.signed_byte());  // wraps around 0 and 2^64 on purpose
}

// Powers of two, their neighbours (0 among them) and arbitrary words.
std::uint64_t decode_alignment(InputReader& in) {
    // One byte carries both choices: the low six bits are the exponent, the top two the variant.
    // For 0x4C the exponent is 12 and the variant 1, giving 0xFFF.
    const std::uint8_t pick = in.byte();
    const std::uint64_t power = std::uint64_t{1} << (pick % 64);
    switch (pick / 64) {
        case 0:
            return power;
        case 1:
            // Exponent 0 yields 0 here, and exponent 1 yields 1, which is still a power of two.
            // The neighbours are therefore not all invalid, and the model has to test each one.
            return power - 1;
        case 2:
            return power + 1;
        default:
            return in.little_endian(8);
    }
}

std::uint32_t decode_address(InputReader& in) {
    switch (in.byte() % 4) {
        case 0:
            return in.byte();
        case 1:
            // Within 255 of the top of the 32-bit range, where rounding up easily leaves it.
            return 0xFFFF'FFFFu - in.byte();
        case 2:
            // Clearing the low byte gives a multiple of 256, which every power of two up to 256
            // must leave unchanged.
            return std::uint32_t(in.little_endian(4)) & ~0xFFu;
        default:
            return std::uint32_t(in.little_endian(4));
    }
}

// Small offsets around a short buffer's end, or ones whose end passes 2^64.
std::size_t decode_offset(InputReader& in) {
    const std::uint8_t pick = in.byte();
    // Covers 224 of the 256 picks. Offsets run from 0 to 31 while the buffers hold at most 24
    // bytes, so they fall inside, at the end and beyond it.
    if (pick < 0xE0) return pick % 32;
    // Pick 0xE3 gives 2^64 - 4; a four-byte access there ends at exactly 2^64, which a 64-bit sum
    // would see as 0.
    if (pick < 0xF0) return std::numeric_limits<std::size_t>::max() - (pick & 0x0F);
    return in.little_endian(8);
}

// `length` bytes from the input, then a filler pattern once it runs out; exactly `length` in
// capacity, so the sanitizer sees any overrun.
std::vector<std::uint8_t> decode_bytes(InputReader& in, std::size_t length, std::uint8_t fill) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(length);
    // The input may run out midway, and the filler then continues by position. With fill 0x3C,
    // length 3 and one input byte left, the second and third bytes are 0x5B and 0x7A.
    for (std::size_t i = 0; i < length; ++i)
        bytes.push_back(in.rest().empty() ? std::uint8_t(fill + 31 * i) : in.byte());
    return bytes;
}

bool is_power_of_two(std::uint64_t alignment) {
    // Compares with each of the 64 powers instead of using a bit trick, so the model shares no
    // shortcut with the code under test. Zero equals none of them and is rejected.
    for (unsigned k = 0; k < 64; ++k)
        if (alignment == std::uint64_t{1} << k) return true;
    return false;
}

// The smallest multiple of `alignment` not below `value`, exact.
u128 round_up(u128 value, u128 alignment) {
    // The alignment must not be zero, so the models call this only after the power-of-two test.
    // 0x1001 with 0x1000 gives 0x2000 / 0x1000 = 2, hence 0x2000. The sum stays below 2^65, far
    // inside 128 bits.
    return (value + alignment - 1) / alignment * alignment;
}

Expected<std::size_t> model_align(std::uint64_t value, std::uint64_t alignment) {
    // Tested first both to protect the division and because a bad alignment must be reported ahead
    // of any overflow.
    if (!is_power_of_two(alignment)) return {{}, non_power};
    const u128 rounded = round_up(value, alignment);
    // 2^64 - 1 aligned to 2 rounds to 2^64 and must fail, while aligned to 1 it stays 2^64 - 1 and
    // must succeed.
    if (rounded > max64) return {{}, overflow};
    return {std::size_t(rounded), {}};
}

Expected<std::uint32_t> model_align_address(std::uint32_t address, std::uint64_t alignment) {
    if (!is_power_of_two(alignment)) return {{}, non_power};
    const u128 rounded = round_up(address, alignment);
    if (rounded > max64) return {{}, overflow};
    // 0xFFFFFFFF aligned to 0x1000 rounds to 2^32, which fits a 64-bit word but not an address.
    if (rounded > max32) return {{}, address_overflow};
    return {std::uint32_t(rounded), {}};
}

// Takes the widest word, so narrower results convert to it and a `std::uint8_t` prints as a
// number, not a character.
std::string show_word(std::uint64_t word) {
    return "0x" + hex(word);
}

void fuzz_align(InputReader& in) {
    // Operands are decoded into named variables because the order of the reads gives the input its
    // meaning; reordering them would change what a stored input tests.
    const std::uint64_t value = decode_word(in);
    const std::uint64_t alignment = decode_alignment(in);
    compare("align(0x" + hex(value) + ", 0x" + hex(alignment) + ")",
            quarlin::align(value, alignment), model_align(value, alignment), show_word);
}

void fuzz_align_address(InputReader& in) {
    const std::uint32_t address = decode_address(in);
    const std::uint64_t alignment = decode_alignment(in);
    compare("align_address(0x" + hex(address) + ", 0x" + hex(alignment) + ")",
            quarlin::align_address(address, alignment), model_align_address(address, alignment),
            show_word);
}

// read_u8, read_u16, read_u32 or read_u64: the weighted sum of the bytes when the exact end fits.
template <class Word>
void fuzz_read(InputReader& in, std::string_view name,
               quarlin::Result<Word> (*read)(std::span<const std::uint8_t>, std::size_t)) {
    // 0 to 24 bytes: an empty image, ones shorter than a word, and up to three 64-bit words.
    const std::size_t length = in.byte() % 25;
    const std::size_t offset = decode_offset(in);
    const std::vector<std::uint8_t> image = decode_bytes(in, length, 0x3C);
    const std::vector<std::uint8_t> before = image;
    const std::string operation =
        std::string(name) + "([" + hex_bytes(image) + "], 0x" + hex(offset) + ")";
    // Failure is the default and is replaced only when the whole word lies inside the image.
    Expected<Word> expected{{}, outside};
    // Widened before adding: offset 2^64 - 4 plus 4 would wrap to 0 in 64 bits and appear to fit.
    if (u128(offset) + sizeof(Word) <= image.size()) {
        // Byte i of the number weighs 256^i, whatever the host's byte order.
        u128 number = 0;
        u128 weight = 1;
        // For the bytes 34 12 this sums 0x34 * 1 + 0x12 * 256 = 0x1234.
        for (std::size_t i = 0; i < sizeof(Word); ++i, weight *= 256)
            number += image[offset + i] * weight;
        expected = {Word(number), {}};
    }
    compare(operation, read(image, offset), expected, show_word);
    if (image != before) violated(operation, "the image changed: [" + hex_bytes(image) + "]");
}

void fuzz_reads(InputReader& in) {
    // A second selector, after the one in the entry point: an input starting 02 01 tests
    // `read_u16`.
    switch (in.byte() % 4) {
        case 0:
            return fuzz_read<std::uint8_t>(in, "read_u8", quarlin::read_u8);
        case 1:
            return fuzz_read<std::uint16_t>(in, "read_u16", quarlin::read_u16);
        case 2:
            return fuzz_read<std::uint32_t>(in, "read_u32", quarlin::read_u32);
        default:
            return fuzz_read<std::uint64_t>(in, "read_u64", quarlin::read_u64);
    }
}

void fuzz_write(InputReader& in) {
    const std::size_t length = in.byte() % 25;
    const std::size_t offset = decode_offset(in);
    // Chosen independently of `length`, so the bytes may be none at all or more than the image can
    // hold.
    const std::size_t count = in.byte() % 25;
    // Decoded before the image, so a short input spends its bytes here first. The two fill seeds
    // differ, so that filler written at offset 0 puts 0xC3 over 0x5A and a missing store shows.
    const std::vector<std::uint8_t> bytes = decode_bytes(in, count, 0xC3);
    std::vector<std::uint8_t> image = decode_bytes(in, length, 0x5A);
    const std::string operation =
        "write([" + hex_bytes(image) + "], 0x" + hex(offset) + ", [" + hex_bytes(bytes) + "])";
    // All of `bytes` land at `offset` when the exact end fits, otherwise nothing changes.
    std::vector<std::uint8_t> expected_image = image;
    // An empty write fits at the very end but not past it: with length 8 and count 0, offset 8
    // succeeds and offset 9 must fail.
    const bool fits = u128(offset) + count <= length;
    if (fits)
        for (std::size_t i = 0; i < count; ++i) expected_image[offset + i] = bytes[i];
    const quarlin::Result<void> result = quarlin::write(image, offset, bytes);
    if (result.has_value() != fits)
        violated(operation, result ? std::string("succeeded, expected failure")
                                   : "failed with \"" + std::string(result.error().message()) +
                                         "\", expected success");
    if (!result) {
        if (result.error().kind() != ElfError::Kind::Link)
            violated(operation, "the error is not a Link error");
        if (result.error().message() != outside)
            violated(operation, "failed with \"" + std::string(result.error().message()) + "\"");
    }
    // Checked after success and failure alike, so a refused write that had already stored some
    // bytes is caught too.
    if (image != expected_image)
        violated(operation, "the image is [" + hex_bytes(image) + "], expected [" +
                                hex_bytes(expected_image) + "]");
}

}  // namespace

// The first byte selects the operation and the rest supplies its operands. A broken property
// aborts inside the chosen function, so returning 0 means that it held.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputReader in(data, size);
    switch (in.byte() % 4) {
        case 0:
            fuzz_align(in);
            break;
        case 1:
            fuzz_align_address(in);
            break;
        case 2:
            fuzz_reads(in);
            break;
        default:
            fuzz_write(in);
            break;
    }
    return 0;
}
