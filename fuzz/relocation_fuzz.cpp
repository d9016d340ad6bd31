// apply_relocation against an independent model of every type's tests, messages and field, and
// read_field as its inverse: a value applied reads back as itself, and a value read re-applies
// without changing a byte.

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

#include "field_decoder.hpp"
#include "input_reader.hpp"
#include "quarlin/relocation.hpp"
#include "relocation_model.hpp"

namespace {

using quarlin::ElfError;
using quarlin::fuzzing::hex;
using quarlin::fuzzing::hex_bytes;
using quarlin::fuzzing::InputReader;
using u128 = unsigned __int128;

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

// One decoded call to apply_relocation. The checks treat it as read-only, so its image stays the
// "before" picture that every later comparison is made against.
struct Case {
    std::vector<std::uint8_t> image;
    std::size_t offset;
    std::uint32_t type;
    std::uint64_t value;
    std::uint32_t image_base;
};

// The expected result: success, or the exact failure message.
struct Outcome {
    bool success;
    // Empty when success is expected; otherwise compared byte for byte with the reported error
    // text.
    std::string message;
};

std::string describe(const Case& c) {
    return "type " + std::to_string(c.type) + " offset 0x" + hex(c.offset) + " value 0x" +
           hex(c.value) + " image_base 0x" + hex(c.image_base) + " image [" + hex_bytes(c.image) +
           "]";
}

// Aborting makes the fuzzer keep the input as a crash. Because this never returns, callers may
// dereference an optional or result right after the check that guards it.
[[noreturn]] void violated(const Case& c, const std::string& what) {
    std::fprintf(stderr, "relocation property violated: %s\n  case: %s\n", what.c_str(),
                 describe(c).c_str());
    std::abort();
}

// Mostly small offsets around the buffer's end, sometimes ones whose end passes 2^64.
std::size_t decode_offset(InputReader& in) {
    const std::uint8_t pick = in.byte();
    // Images hold at most 32 bytes, so offsets 0 to 39 fall inside, across and a little past the
    // end. A pick of 0x2A (42) gives offset 2.
    if (pick < 0xE0) return pick % 40;
    // The low four bits count down from the largest offset. With a 64-bit size_t, pick 0xE3 gives
    // 2^64 - 4, where adding a width of 4 wraps to 0, so a naive end test would accept it.
    if (pick < 0xF0) return std::numeric_limits<std::size_t>::max() - (pick & 0x0F);
    return in.little_endian(8);
}

// Mostly the accepted and nearby rejected numbers 0..20, sometimes the top or any 32 bits.
std::uint32_t decode_type(InputReader& in) {
    const std::uint8_t pick = in.byte();
    if (pick < 0xE0) return pick % 21;
    // Covers 0xFFFFFFF0 to 0xFFFFFFFF; pick 0xE2 gives 0xFFFFFFFD.
    if (pick < 0xF0) return 0xFFFF'FFFFu - (pick & 0x0F);
    return std::uint32_t(in.little_endian(4));
}

// Bases that are aligned, misaligned, tiny, huge or arbitrary.
std::uint32_t decode_image_base(InputReader& in) {
    // An exhausted input reads as zero and so picks base 0. Remainders 6 and 7 share the default,
    // which makes arbitrary bases twice as likely as each other kind.
    switch (in.byte() % 8) {
        case 0:
            return 0;
        case 1:
            return 0x4C000;
        case 2:
            return 0x4C000 + in.byte() % 4;
        case 3:
            return std::uint32_t(in.little_endian(4)) & ~3u;
        case 4:
            // Gives 0xFFFFFF00 to 0xFFFFFFFF, so that even a small distance added to the base in
            // 64 bits passes 2^32.
            return 0xFFFF'FFFFu - in.byte();
        case 5:
            return in.byte();
        default:
            return std::uint32_t(in.little_endian(4));
    }
}

// An anchor at a field boundary plus a signed step in units of 1, 4, 8, 16 or 32 (and larger),
// so that values land on, just inside and just outside every range and alignment test.
std::uint64_t decode_value(InputReader& in, std::uint32_t image_base) {
    // One byte makes both choices: the low four bits pick the anchor, the high four the step's
    // unit. Pick 0x47 means anchor 2^32 with units[4], which is 4; a following byte 0xFF is a step
    // of -1, so the value is 2^32 - 4.
    const std::uint8_t pick = in.byte();
    // Widened first, so the sums with the base below carry past 32 bits instead of wrapping there.
    const std::uint64_t base = image_base;
    std::uint64_t anchor = 0;
    switch (pick % 16) {
        case 0:
            anchor = 0;
            break;
        case 1:
            anchor = 0x100;
            break;
        case 2:
            anchor = 0x1'0000;
            break;
        case 3:
            anchor = std::uint64_t{1} << 18;
            break;
        case 4:
            anchor = std::uint64_t{1} << 19;
            break;
        case 5:
            anchor = std::uint64_t{1} << 20;
            break;
        case 6:
            anchor = std::uint64_t{1} << 21;
            break;
        case 7:
            anchor = std::uint64_t{1} << 32;
            break;
        case 8:
            anchor = base;
            break;
        case 9:
            anchor = base + 4 * 0x1'0000;
            break;
        case 10:
            anchor = max64;
            break;
        case 11:
            anchor = std::uint64_t{1} << (in.byte() % 64);
            break;
        case 12:
            anchor = in.little_endian(4);
            break;
        case 13:
            // Clearing five bits leaves a multiple of 32, so the step alone decides how the value
            // is aligned: a unit of 32 keeps it, while a unit of 1 can break it.
            anchor = in.little_endian(8) & ~std::uint64_t{31};
            break;
        case 14:
            // A distance below 2^24 and a multiple of 4, measured from the base rather than from
            // zero.
            anchor = base + (in.little_endian(3) & ~std::uint64_t{3});
            break;
        default:
            anchor = in.little_endian(8);
            break;
    }
    static constexpr std::uint64_t units[16] = {1, 1,  1,  1,  4,  4, 4,  8,
                                                8, 16, 16, 32, 32, 2, 64, 0x1'0000};
    // The step byte is read after any bytes the anchor took. The product is at most 128 * 0x10000
    // = 2^23 in size, so the signed multiplication cannot overflow.
    const std::int64_t step = in.signed_byte() * std::int64_t(units[pick / 16]);
    return anchor + std::uint64_t(step);  // wraps around 0 and 2^64 on purpose
}

// The order of reads is the input format: changing it gives saved inputs another meaning. The
// image base has to be decoded before the value, since several anchors are built from it.
Case decode_case(const std::uint8_t* data, std::size_t size) {
    InputReader in(data, size);
    Case c;
    const std::size_t length = in.byte() % 33;
    c.offset = decode_offset(in);
    c.type = decode_type(in);
    c.image_base = decode_image_base(in);
    c.value = decode_value(in, c.image_base);
    // Taken only after all the header fields are read, so the image is filled from what they left.
    // Bytes beyond `length` are ignored.
    const auto content = in.rest();
    c.image.reserve(length);  // exactly `length` bytes, so the sanitizer sees any overrun
    for (std::size_t i = 0; i < length; ++i)
        c.image.push_back(i < content.size() ? content[i] : std::uint8_t(0xA5 + 29 * i));
    return c;
}

using quarlin::testing::unknown_type;
const std::string outside(quarlin::testing::outside_message);

// What apply_relocation must do with this case, decided from the rules alone.
Outcome model(const Case& c) {
    const auto failure =
        quarlin::testing::expected_failure(c.image.size(), c.offset, c.type, c.value, c.image_base);
    // The helper returns the failure text that is due, and nullopt stands for success.
    return failure ? Outcome{false, *failure} : Outcome{true, {}};
}

// A number in `radix` with no leading zero and no sign, as the messages write numbers.
std::optional<std::uint64_t> parse_number(std::string_view text, unsigned radix) {
    // Twenty digits is the length of 2^64 - 1 in decimal. A lone "0" passes, while "00" and "07"
    // do not.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return {};
    // Before each step the number is at most 2^64 - 1, so multiplying by 16 and adding a digit
    // fits easily in 128 bits. The limit can then be tested after the step: "18446744073709551616"
    // has 20 digits but is turned down at its last one.
    u128 number = 0;
    for (const char ch : text) {
        unsigned digit = 0;
        if (ch >= '0' && ch <= '9') {
            digit = unsigned(ch - '0');
        } else if (radix == 16 && ch >= 'a' && ch <= 'f') {
            digit = unsigned(ch - 'a' + 10);
        } else {
            return {};
        }
        if (digit >= radix) return {};
        number = number * radix + digit;
        if (number > max64) return {};
    }
    return std::uint64_t(number);
}

// Checks that `message` has one of the three forms and that the type may produce that form;
// gives the reason when not, before the model says which exact text was due.
std::optional<std::string> form_problem(const Case& c, std::string_view message) {
    constexpr std::string_view unknown_head = "unknown Dazodavu relocation ";
    constexpr std::string_view unrep_head = "unrepresentable relocation type ";
    constexpr std::string_view unrep_middle = " value 0x";
    const std::optional<quarlin::testing::FieldShape> shape = quarlin::testing::field_shape(c.type);
    // This text carries no number, so only the type can be checked: it must have a field of a
    // width that can fail the bounds test.
    if (message == outside) {
        if (!shape || (shape->width != 2 && shape->width != 4 && shape->width != 8))
            return "a type that writes no 2, 4 or 8 byte field reported the bounds failure";
        return {};
    }
    if (message.starts_with(unknown_head)) {
        // The whole remainder must be the number, so trailing text is rejected too. For type 25
        // only "25" passes.
        const auto number = parse_number(message.substr(unknown_head.size()), 10);
        if (!number || *number != c.type) return "the unknown-type message names another number";
        if (!unknown_type(c.type)) return "an accepted type was reported as unknown";
        return {};
    }
    if (message.starts_with(unrep_head)) {
        const std::string_view rest = message.substr(unrep_head.size());
        // Splits the text into a decimal type before the separator and a hexadecimal value after
        // it, as in "9 value 0x1f".
        const std::size_t middle = rest.find(unrep_middle);
        if (middle == std::string_view::npos) return "the unrepresentable message lacks its value";
        const auto number = parse_number(rest.substr(0, middle), 10);
        if (!number || *number != c.type) return "the unrepresentable message names another type";
        // Only the way the number is written is tested here. Whether it is the right value is left
        // to the exact comparison in check_failure.
        if (!parse_number(rest.substr(middle + unrep_middle.size()), 16))
            return "the value is not lower-case hexadecimal without leading zeros";
        if (unknown_type(c.type) || c.type == 0 || c.type == 5)
            return "a type without value tests reported an unrepresentable value";
        return {};
    }
    return "the message has none of the allowed forms";
}

// What the field must decode back to: the value, with type 9's dropped low bits of the
// difference taken off.
std::uint64_t decoded_expectation(const Case& c) {
    // With base 0x4C000 and value 0x4C007 the difference is 7, its remainder 3, and the result
    // 0x4C004. A value below the base wraps modulo 2^64, which 4 divides, so the remainder still
    // holds.
    if (c.type == 9) return c.value - ((c.value - c.image_base) % 4);
    return c.value;
}

// Called only when the model predicted success as well; the unchecked dereference of the field
// shape relies on that.
void check_success(const Case& c, const std::vector<std::uint8_t>& after) {
    const quarlin::testing::FieldShape shape = *quarlin::testing::field_shape(c.type);
    for (std::size_t i = 0; i < after.size(); ++i) {
        // The end is computed in 128 bits because offset plus width could wrap in 64. With width 0
        // the range is empty, so every byte must be unchanged.
        const bool in_field = i >= c.offset && u128(i) < u128(c.offset) + shape.width;
        if (!in_field && after[i] != c.image[i])
            violated(c, "byte " + std::to_string(i) + " outside the field changed: [" +
                            hex_bytes(after) + "]");
    }
    // Without a field there is no word to read or decode, and the loop has already compared the
    // whole image.
    if (shape.width == 0) return;
    const std::uint64_t old_word = quarlin::testing::read_le(c.image, c.offset, shape.width);
    const std::uint64_t new_word = quarlin::testing::read_le(after, c.offset, shape.width);
    // The XOR marks the changed bits and the mask removes those the type owns. With owned 0xFF,
    // 0x1234 to 0x1256 leaves 0 and passes, while 0x1234 to 0x1334 leaves 0x100 and fails.
    if ((old_word ^ new_word) & ~shape.owned)
        violated(c, "bits outside the field's mask changed: 0x" + hex(old_word) + " -> 0x" +
                        hex(new_word));
    // Uses the tests' decoder rather than read_field, so matching mistakes in apply_relocation and
    // read_field cannot cancel out here.
    const std::uint64_t decoded =
        quarlin::testing::decoded_value(after, c.offset, c.type, c.image_base);
    if (decoded != decoded_expectation(c))
        violated(c, "the field decodes to 0x" + hex(decoded) + ", expected 0x" +
                        hex(decoded_expectation(c)) + ": [" + hex_bytes(after) + "]");
}

// Property one: what apply_relocation took reads back as itself (type 0 keeps nothing: 0).
void check_reads_back(const Case& c, const std::vector<std::uint8_t>& after) {
    const auto read = quarlin::read_field(after, c.offset, c.type, c.image_base);
    const std::uint64_t expected = c.type == 0 ? 0 : c.value;
    if (!read)
        violated(c, "read_field after a successful apply failed with \"" +
                        std::string(read.error().message()) + "\"");
    if (*read != expected)
        violated(c, "read_field gives 0x" + hex(*read) + " after applying 0x" + hex(c.value));
}

// Property two: read_field on the image as it came agrees with the tests' decoder, and what it
// gives re-applies without changing a byte.
void check_reapplies(const Case& c) {
    // Starts from the image before any apply, so the field holds arbitrary bits, not only ones
    // that apply_relocation wrote. The case's own value plays no part.
    const auto read = quarlin::read_field(c.image, c.offset, c.type, c.image_base);
    const std::optional<std::uint64_t> expected =
        quarlin::testing::value_to_reapply(c.image, c.offset, c.type, c.image_base);
    if (!expected) {
        // Reading has two expected failures, an unknown type or a field outside the image; the
        // unknown type takes precedence when both hold.
        const std::string message = unknown_type(c.type)
                                        ? "unknown Dazodavu relocation " + std::to_string(c.type)
                                        : outside;
        if (read) violated(c, "read_field gave 0x" + hex(*read) + ", expected \"" + message + "\"");
        if (read.error() != ElfError::link(message))
            violated(c, "read_field failed with \"" + std::string(read.error().message()) +
                            "\", expected \"" + message + "\"");
        return;
    }
    if (!read)
        violated(c, "read_field failed with \"" + std::string(read.error().message()) + "\"");
    if (*read != *expected)
        violated(c, "read_field gives 0x" + hex(*read) + ", the decoder 0x" + hex(*expected));
    // The call writes in place, so it gets a copy and the case's image stays available for the
    // comparison.
    std::vector<std::uint8_t> image = c.image;
    const auto applied = quarlin::apply_relocation(image, c.offset, c.type, *read, c.image_base);
    if (!applied)
        violated(c, "re-applying 0x" + hex(*read) + " failed with \"" +
                        std::string(applied.error().message()) + "\"");
    if (image != c.image)
        violated(c,
                 "re-applying 0x" + hex(*read) + " changed the image: [" + hex_bytes(image) + "]");
}

void check_failure(const Case& c, const std::vector<std::uint8_t>& after, const ElfError& error,
                   const std::string& expected) {
    // A failed call must leave no partial write behind, whatever the reason for the failure.
    if (after != c.image)
        violated(c, "a failed call changed the image: [" + hex_bytes(after) + "]");
    if (error.kind() != ElfError::Kind::Link) violated(c, "the error is not a Link error");
    const std::string_view message = error.message();
    // Runs before the exact comparison so that a malformed text is reported with its specific
    // reason instead of as a plain mismatch.
    if (const auto problem = form_problem(c, message))
        violated(c, *problem + ": \"" + std::string(message) + "\"");
    if (message != expected)
        violated(c, "message \"" + std::string(message) + "\", expected \"" + expected + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Case c = decode_case(data, size);
    const Outcome expected = model(c);
    std::vector<std::uint8_t> image = c.image;
    const auto result = quarlin::apply_relocation(image, c.offset, c.type, c.value, c.image_base);
    // Agreement on success or failure is settled first. After this, check_success runs only on an
    // expected success, and check_failure always has a message to compare with.
    if (result.has_value() != expected.success)
        violated(c, result ? "succeeded, expected \"" + expected.message + "\""
                           : "failed with \"" + std::string(result.error().message()) +
                                 "\", expected success");
    if (result) {
        check_success(c, image);
        check_reads_back(c, image);
    } else {
        check_failure(c, image, result.error(), expected.message);
    }
    // Runs whether the apply succeeded or failed, since it depends only on the original image,
    // offset, type and base.
    check_reapplies(c);
    return 0;
}
