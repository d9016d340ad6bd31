// The debug form of ElfError: variant name, then the payload in parentheses, text escaped so that
// every byte of a message is visible and unambiguous.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <system_error>

#include "debug_form.hpp"
#include "quarlin/error.hpp"
#include "unicode.hpp"

namespace quarlin {
namespace {

using detail::Sink;

// Room for the longest escape, \u{10ffff}, and for any 64-bit number.
class Scratch {
  public:
    std::string_view view() const noexcept { return {chars_.data(), size_}; }

    void append(std::string_view text) noexcept {
        size_ = std::size_t(std::ranges::copy(text, chars_.data() + size_).out - chars_.data());
    }
    template <class Integer>
    void append_number(Integer value, int base = 10) noexcept {
        char* const end = chars_.data() + chars_.size();
        size_ =
            std::size_t(std::to_chars(chars_.data() + size_, end, value, base).ptr - chars_.data());
    }

  private:
    std::array<char, 24> chars_{};
    std::size_t size_ = 0;
};

// A well-formed UTF-8 sequence at the start of some text (Unicode Table 3-7); length 0 when the
// first byte begins none.
struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 0;
};

Decoded decode_utf8(std::string_view text) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    // Only the second byte's range depends on the lead; it rules out overlongs, surrogates and
    // values above U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0fu;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07u;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return {};
    }
    if (text.size() < length) return {};
    for (std::size_t i = 1; i < length; ++i) {
        if (byte(i) < low || byte(i) > high) return {};
        value = (value << 6) | (byte(i) & 0x3fu);
        low = 0x80;
        high = 0xbf;
    }
    return {value, length};
}

// The escape for a decoded character, or an empty one when it is written unchanged.
Scratch escape(char32_t code_point) noexcept {
    Scratch out;
    switch (code_point) {
        case U'"':
            out.append("\\\"");
            return out;
        case U'\\':
            out.append("\\\\");
            return out;
        case U'\t':
            out.append("\\t");
            return out;
        case U'\r':
            out.append("\\r");
            return out;
        case U'\n':
            out.append("\\n");
            return out;
        case U'\0':
            out.append("\\0");
            return out;
        default:
            break;
    }
    if (!detail::is_printable(code_point) || detail::is_grapheme_extend(code_point)) {
        out.append("\\u{");
        out.append_number(std::uint32_t(code_point), 16);
        out.append("}");
    }
    return out;
}

// The escape for a byte that begins no well-formed sequence; such a byte is never ASCII, so it
// always has two hex digits.
Scratch escape_byte(char byte) noexcept {
    Scratch out;
    out.append("\\x");
    out.append_number(static_cast<std::uint8_t>(byte), 16);
    return out;
}

// The text between double quotes, each run of unescaped characters written as one piece.
void put_quoted(Sink& sink, std::string_view text) {
    sink.put("\"");
    std::size_t run = 0;
    std::size_t at = 0;
    while (at < text.size() && !sink.failed()) {
        const Decoded decoded = decode_utf8(text.substr(at));
        const Scratch replacement =
            decoded.length == 0 ? escape_byte(text[at]) : escape(decoded.code_point);
        const std::size_t next = at + std::max<std::size_t>(decoded.length, 1);
        if (!replacement.view().empty()) {
            sink.put(text.substr(run, at - run));
            sink.put(replacement.view());
            run = next;
        }
        at = next;
    }
    sink.put(text.substr(run));
    sink.put("\"");
}

void put_payload(Sink& sink, const std::error_code& code) {
    sink.put("IoError { category: ");
    put_quoted(sink, code.category().name());
    sink.put(", value: ");
    sink.put_number(code.value());
    sink.put(", message: ");
    put_quoted(sink, code.message());
    sink.put(" }");
}

void put_payload(Sink& sink, const ObjectError& error) {
    sink.put("ObjectError { message: ");
    put_quoted(sink, error.message);
    sink.put(" }");
}

void put_payload(Sink& sink, const JsonError& error) {
    sink.put("JsonError { message: ");
    put_quoted(sink, error.message);
    sink.put(", line: ");
    sink.put_number(error.line);
    sink.put(", column: ");
    sink.put_number(error.column);
    sink.put(" }");
}

constexpr std::array<std::string_view, 5> variant_names = {"Io", "Object", "Json", "Tool", "Link"};

}  // namespace

void detail::put_debug_form(Sink& sink, const ElfError& error) {
    sink.put(variant_names[std::size_t(error.kind())]);
    sink.put("(");
    switch (error.kind()) {
        case ElfError::Kind::Io:
            put_payload(sink, *error.io_error());
            break;
        case ElfError::Kind::Object:
            put_payload(sink, *error.object_error());
            break;
        case ElfError::Kind::Json:
            put_payload(sink, *error.json_error());
            break;
        case ElfError::Kind::Tool:
        case ElfError::Kind::Link:
            put_quoted(sink, error.message());
            break;
    }
    sink.put(")");
}

bool detail::ready_for_output(std::ostream& out) {
    if (out.good() && out.tie() != nullptr) out.tie()->flush();
    if (out.good()) return true;
    if (out.bad()) out.setstate(std::ios::failbit);
    return false;
}

void detail::finish_output(std::ostream& out, const Sink& sink) {
    // Like every inserter, consume the width even though the form is never padded.
    out.width(0);
    const bool refused =
        sink.failed() || ((out.flags() & std::ios::unitbuf) != 0 && out.rdbuf()->pubsync() == -1);
    if (refused) out.setstate(std::ios::badbit);
}

void detail::output_threw(std::ostream& out) {
    // A thread's forced unwind (pthread_exit, cancellation) is no C++ exception, and must go on
    // whatever the mask says.
    const bool thread_unwind = std::current_exception() == nullptr;
    // Setting badbit throws when the mask has it; the buffer's own exception is the one to pass on.
    try {
        out.setstate(std::ios::badbit);
    } catch (...) {
    }
    if (thread_unwind || (out.exceptions() & std::ios::badbit) != 0) throw;
}

std::ostream& operator<<(std::ostream& out, const ElfError& error) {
    return detail::insert(out, [&](detail::Sink& sink) { detail::put_debug_form(sink, error); });
}

}  // namespace quarlin
