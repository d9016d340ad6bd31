// The debug form of a Tool error with an arbitrary message: the escapes between the quotes must
// read back to exactly the message's bytes, and each character must take its prescribed form.
// Written to a stream buffer that throws part way, the form of an error and of a batch error
// stops there, sets badbit, and lets the exception out only when the stream's mask has badbit.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ios>
#include <optional>
#include <span>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "input_reader.hpp"
#include "quarlin/error.hpp"
#include "quarlin/relocation.hpp"
#include "throwing_buffer.hpp"

namespace {

using quarlin::ElfError;
using quarlin::fuzzing::hex;
using quarlin::fuzzing::hex_bytes;
using quarlin::testing::ThrowingBuffer;
using quarlin::testing::Thrown;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

[[noreturn]] void violated(std::string_view message, std::string_view rendered,
                           const std::string& what) {
    std::fprintf(stderr,
                 "debug form property violated: %s\n  message bytes: [%s]\n  rendered bytes: "
                 "[%s]\n",
                 what.c_str(), hex_bytes(as_bytes(message)).c_str(),
                 hex_bytes(as_bytes(rendered)).c_str());
    std::abort();
}

// One well-formed UTF-8 character at the front of `text` and its length, or nullopt when the
// first byte starts none: bad lead byte, missing continuation, overlong form, surrogate or a
// scalar past U+10FFFF.
struct Decoded {
    char32_t scalar;
    std::size_t length;
};
std::optional<Decoded> decode_utf8(std::string_view text) {
    const auto lead = std::uint8_t(text[0]);
    std::size_t length = 0;
    char32_t scalar = 0;
    char32_t smallest = 0;
    if (lead < 0x80) return Decoded{lead, 1};
    if (lead >> 5 == 0b110) {
        length = 2, scalar = lead & 0x1F, smallest = 0x80;
    } else if (lead >> 4 == 0b1110) {
        length = 3, scalar = lead & 0x0F, smallest = 0x800;
    } else if (lead >> 3 == 0b11110) {
        length = 4, scalar = lead & 0x07, smallest = 0x1'0000;
    } else {
        return {};
    }
    if (text.size() < length) return {};
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = std::uint8_t(text[i]);
        if (next >> 6 != 0b10) return {};
        scalar = scalar << 6 | (next & 0x3F);
    }
    if (scalar < smallest || scalar > 0x10'FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
        return {};
    return Decoded{scalar, length};
}

std::string encode_utf8(char32_t scalar) {
    std::string out;
    if (scalar < 0x80) {
        out += char(scalar);
    } else if (scalar < 0x800) {
        out += char(0xC0 | scalar >> 6);
        out += char(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x1'0000) {
        out += char(0xE0 | scalar >> 12);
        out += char(0x80 | (scalar >> 6 & 0x3F));
        out += char(0x80 | (scalar & 0x3F));
    } else {
        out += char(0xF0 | scalar >> 18);
        out += char(0x80 | (scalar >> 12 & 0x3F));
        out += char(0x80 | (scalar >> 6 & 0x3F));
        out += char(0x80 | (scalar & 0x3F));
    }
    return out;
}

// How one piece of the message appears between the quotes.
enum class Form { Raw, Short, Unicode, Byte };

// A piece of the rendered body and the message bytes it stands for.
struct Piece {
    Form form;
    char32_t scalar;  // unused for Byte
    std::string bytes;
};

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::optional<unsigned> hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return unsigned(ch - '0');
    if (ch >= 'a' && ch <= 'f') return unsigned(ch - 'a' + 10);
    return {};
}

// The escape after a backslash at body[at]; advances `at` past it. Nullopt when malformed.
std::optional<Piece> parse_escape(std::string_view body, std::size_t& at) {
    if (at >= body.size()) return {};
    const char kind = body[at++];
    const auto simple = [](char32_t c) { return Piece{Form::Short, c, encode_utf8(c)}; };
    switch (kind) {
        case '"':
            return simple('"');
        case '\\':
            return simple('\\');
        case 't':
            return simple('\t');
        case 'r':
            return simple('\r');
        case 'n':
            return simple('\n');
        case '0':
            return simple(0);
        case 'x': {
            if (at + 2 > body.size()) return {};
            const auto high = hex_digit(body[at]), low = hex_digit(body[at + 1]);
            if (!high || !low) return {};
            at += 2;
            return Piece{Form::Byte, 0, std::string(1, char(*high * 16 + *low))};
        }
        case 'u': {
            // Lower-case digits without leading zeros, one to six of them, between braces.
            if (at >= body.size() || body[at] != '{') return {};
            const std::size_t close = body.find('}', at);
            if (close == std::string_view::npos) return {};
            const std::string_view digits = body.substr(at + 1, close - at - 1);
            if (digits.empty() || digits.size() > 6 || digits[0] == '0') return {};
            char32_t scalar = 0;
            for (const char ch : digits) {
                const auto digit = hex_digit(ch);
                if (!digit) return {};
                scalar = scalar * 16 + *digit;
            }
            if (scalar > 0x10'FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return {};
            at = close + 1;
            return Piece{Form::Unicode, scalar, encode_utf8(scalar)};
        }
        default:
            return {};
    }
}

// Splits the text between the quotes into pieces; reports the first thing that is not allowed.
std::vector<Piece> parse_body(std::string_view message, std::string_view rendered,
                              std::string_view body) {
    std::vector<Piece> pieces;
    std::size_t at = 0;
    while (at < body.size()) {
        if (body[at] == '\\') {
            ++at;
            const auto piece = parse_escape(body, at);
            if (!piece)
                violated(message, rendered, "malformed escape at body byte " + std::to_string(at));
            pieces.push_back(*piece);
            continue;
        }
        const auto decoded = decode_utf8(body.substr(at));
        if (!decoded)
            violated(message, rendered, "invalid raw UTF-8 at body byte " + std::to_string(at));
        if (decoded->scalar == '"' || is_control(decoded->scalar))
            violated(message, rendered,
                     "unescaped quote or control character U+" + hex(decoded->scalar) +
                         " at body byte " + std::to_string(at));
        pieces.push_back(
            Piece{Form::Raw, decoded->scalar, std::string(body.substr(at, decoded->length))});
        at += decoded->length;
    }
    return pieces;
}

// The message cut into characters and stray bytes, left to right: a byte that starts no
// well-formed character is a piece of its own.
struct Token {
    std::optional<char32_t> scalar;
    std::string bytes;
};
std::vector<Token> tokenize(std::string_view message) {
    std::vector<Token> tokens;
    for (std::size_t at = 0; at < message.size();) {
        const auto decoded = decode_utf8(message.substr(at));
        const std::size_t length = decoded ? decoded->length : 1;
        tokens.push_back(Token{decoded ? std::optional(decoded->scalar) : std::nullopt,
                               std::string(message.substr(at, length))});
        at += length;
    }
    return tokens;
}

// Characters whose form is known without the full Unicode tables: controls, format and
// separator characters must be escaped, as must the combining marks U+0300..U+036F
// (Grapheme_Extend); printable Latin-1 letters and symbols and the CJK ideographs of Unicode 1.1
// must be written as they are.
std::optional<Form> settled_form(char32_t c) {
    switch (c) {
        case '"':
        case '\\':
        case '\t':
        case '\r':
        case '\n':
        case 0:
            return Form::Short;
        default:
            break;
    }
    if (is_control(c)) return Form::Unicode;
    if (c < 0x7F) return Form::Raw;
    if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029)
        return Form::Unicode;
    if (c >= 0x300 && c <= 0x36F) return Form::Unicode;
    if ((c >= 0xA1 && c <= 0xFF) || (c >= 0x4E00 && c <= 0x9FA5)) return Form::Raw;
    return {};
}

std::string_view form_name(Form form) {
    switch (form) {
        case Form::Raw:
            return "unchanged";
        case Form::Short:
            return "a backslash escape";
        case Form::Unicode:
            return "\\u{...}";
        default:
            return "\\x..";
    }
}

void check_forms(std::string_view message, std::string_view rendered,
                 const std::vector<Piece>& pieces) {
    const std::vector<Token> tokens = tokenize(message);
    if (tokens.size() != pieces.size())
        violated(message, rendered,
                 std::to_string(tokens.size()) + " characters and stray bytes " + "became " +
                     std::to_string(pieces.size()) + " pieces");
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        const Piece& piece = pieces[i];
        const std::string where = "piece " + std::to_string(i) + ": ";
        if (piece.bytes != token.bytes)
            violated(message, rendered, where + "does not cover one character or stray byte");
        if (!token.scalar) {
            if (piece.form != Form::Byte)
                violated(message, rendered, where + "a stray byte is not written as \\x..");
            continue;
        }
        if (piece.form == Form::Byte)
            violated(message, rendered, where + "U+" + hex(*token.scalar) + " written as bytes");
        const auto due = settled_form(*token.scalar);
        if (piece.form == Form::Short && due != Form::Short)
            violated(message, rendered, where + "U+" + hex(*token.scalar) + " has no short escape");
        if (due && piece.form != *due)
            violated(message, rendered,
                     where + "U+" + hex(*token.scalar) + " written " +
                         std::string(form_name(piece.form)) + ", expected " +
                         std::string(form_name(*due)));
    }
}

std::string render(const ElfError& error) {
    std::ostringstream out;
    out << error;
    // A string stream accepts every text, so a failed state means the renderer broke it.
    if (!out) violated(error.message(), out.str(), "the stream reports a failure");
    return std::move(out).str();
}

// `show` writes `full` to a good stream; on one that throws after `capacity` characters (at the
// unitbuf sync when that is all of them) it must stop, set badbit and keep to the mask.
void check_throwing_stream(std::string_view message, const std::string& full, std::size_t capacity,
                           const std::function<void(std::ostream&)>& show) {
    const bool at_sync = capacity >= full.size();
    for (const std::ios::iostate mask : {std::ios::goodbit, std::ios::badbit}) {
        ThrowingBuffer buffer(std::min(capacity, full.size()), at_sync);
        std::ostream out(&buffer);
        out.exceptions(mask);
        if (at_sync) out << std::unitbuf;
        bool thrown = false;
        try {
            show(out);
        } catch (const Thrown&) {
            thrown = true;
        }
        const std::string where = " (throwing after " + std::to_string(capacity) + " of " +
                                  std::to_string(full.size()) + " characters)";
        if (thrown != (mask == std::ios::badbit))
            violated(
                message, buffer.taken(),
                (thrown ? "the buffer's exception escaped" : "the buffer's exception was lost") +
                    where);
        if (buffer.taken() != full.substr(0, capacity))
            violated(message, buffer.taken(), "not the form's first characters" + where);
        if (out.rdstate() != std::ios::badbit)
            violated(message, buffer.taken(), "the stream's state is not badbit alone" + where);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string message(reinterpret_cast<const char*>(data), size);
    const std::string rendered = render(ElfError::tool(message));
    constexpr std::string_view head = "Tool(\"";
    constexpr std::string_view tail = "\")";
    if (!rendered.starts_with(head) || !rendered.ends_with(tail) ||
        rendered.size() < head.size() + tail.size())
        violated(message, rendered, "not framed as Tool(\"...\")");
    const std::string_view body =
        std::string_view(rendered).substr(head.size(), rendered.size() - head.size() - tail.size());
    const std::vector<Piece> pieces = parse_body(message, rendered, body);
    std::string restored;
    for (const Piece& piece : pieces) restored += piece.bytes;
    if (restored != message)
        violated(message, rendered,
                 "the escapes read back as [" + hex_bytes(as_bytes(restored)) + "]");
    check_forms(message, rendered, pieces);
    // The Link variant shares the payload's form; only the name differs.
    const std::string link = render(ElfError::link(message));
    if (link != "Link" + rendered.substr(4))
        violated(message, link, "the Link form differs from the Tool form beyond the name");

    const ElfError error = ElfError::tool(message);
    const quarlin::BatchError batch{size, ElfError::link(message)};
    std::ostringstream batch_form;
    batch_form << batch;
    const auto show_error = [&](std::ostream& out) { out << error; };
    const auto show_batch = [&](std::ostream& out) { out << batch; };
    for (const std::size_t capacity :
         {std::size_t{0}, size % (rendered.size() + 1), rendered.size() / 2, rendered.size()}) {
        check_throwing_stream(message, rendered, capacity, show_error);
        check_throwing_stream(message, batch_form.str(), capacity * 2, show_batch);
    }
    return 0;
}
