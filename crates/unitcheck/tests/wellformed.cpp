/*
 * Reads a whole text front to back and decides whether it is one flat JSON object or a well-formed
 * XML document. Both readers move a shared cursor over a view of the text, and neither backs up:
 * the first thing that does not fit ends the reading, with nullopt for JSON and a description of
 * the problem for XML. The JSON reader builds decoded strings as it goes, while the XML reader
 * keeps only the names of the open elements. Both leave the decoding of UTF-8 to `decode_utf8`,
 * taking a length of 0 as malformed. A reader serves one call, since its position is not reset.
 */
#include "wellformed.hpp"

#include <cctype>
#include <set>
#include <vector>

#include "reports/escape.hpp"

namespace unitcheck::testing {
namespace {

// A position in a text, and the steps both readers take over it.
class Cursor {
  protected:
    explicit Cursor(std::string_view text) : text_(text) {}

    // Moves past `c` only if it comes next; on false the position is unchanged, so callers can try
    // one alternative after another.
    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
        return false;
    }
    bool take(std::string_view word) {
        if (!text_.substr(at_).starts_with(word)) return false;
        at_ += word.size();
        return true;
    }
    // Skips white space; whether there was any.
    bool space() {
        const std::size_t start = at_;
        while (at_ < text_.size() &&
               std::string_view(" \t\r\n").find(text_[at_]) != std::string_view::npos)
            ++at_;
        return at_ > start;
    }

    std::string_view text_;
    // Never past the end of `text_`, which keeps `substr(at_)` from throwing and `text_.size() -
    // at_` from wrapping.
    std::size_t at_ = 0;
};

class JsonReader : Cursor {
  public:
    explicit JsonReader(std::string_view text) : Cursor(text) {}

    std::optional<JsonObject> object() {
        JsonObject result;
        space();
        if (!take('{')) return std::nullopt;
        space();
        if (!take('}')) {
            // A comma must be followed by another key, so `{"a":1,}` fails when `string` finds the
            // brace instead of a quote.
            do {
                space();
                auto key = string();
                space();
                if (!key || !take(':')) return std::nullopt;
                space();
                auto value = scalar();
                // `emplace` leaves an existing key alone and reports false, so a repeated key
                // refuses the object instead of dropping a value.
                if (!value || !result.emplace(*key, *value).second) return std::nullopt;
                space();
            } while (take(','));
            if (!take('}')) return std::nullopt;
        }
        space();
        // Anything but white space after the closing brace, such as a second object, makes the
        // text invalid.
        if (at_ < text_.size()) return std::nullopt;
        return result;
    }

  private:
    std::size_t digits() {
        const std::size_t start = at_;
        while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
        return at_ - start;
    }
    std::optional<unsigned> hex4() {
        if (text_.size() - at_ < 4) return std::nullopt;
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            const auto digit = std::string_view("0123456789abcdef").find(char(std::tolower(c)));
            if (digit == std::string_view::npos) return std::nullopt;
            value = value * 16 + unsigned(digit);
        }
        return value;
    }
    // Lead byte first, then six bits in each following byte: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9
    // (0x80 | 0x29).
    static void append_utf8(std::string& out, char32_t c) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6), out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12), out += char(0x80 | (c >> 6 & 0x3F)),
                out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18), out += char(0x80 | (c >> 12 & 0x3F)),
                out += char(0x80 | (c >> 6 & 0x3F)), out += char(0x80 | (c & 0x3F));
        }
    }
    // Reads a quoted string and returns it decoded, with the position after the closing quote.
    // Reaching the end of the text without that quote is a failure.
    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '"') return ++at_, out;
            // JSON allows control characters in a string only as escapes, so a raw newline or tab
            // is refused.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                // Copies one whole character at a time, so that malformed UTF-8 is caught where it
                // stands.
                const Decoded decoded = decode_utf8(text_.substr(at_));
                if (decoded.length == 0) return std::nullopt;
                out += text_.substr(at_, decoded.length);
                at_ += decoded.length;
                continue;
            }
            if (++at_ == text_.size()) return std::nullopt;
            const char escape = text_[at_++];
            const auto simple = std::string_view("\"\\/bfnrt").find(escape);
            if (simple != std::string_view::npos) {
                // The two literals run in parallel: `n` is at index 5 of the first, and index 5
                // here is the newline.
                out += "\"\\/\b\f\n\r\t"[simple];
                continue;
            }
            if (escape != 'u') return std::nullopt;
            auto unit = hex4();
            // A low surrogate cannot come first; a high one must be followed at once by an escaped
            // low one.
            if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return std::nullopt;
            char32_t code = *unit;
            if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                if (!take("\\u")) return std::nullopt;
                auto low = hex4();
                if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                code = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
            }
            append_utf8(out, code);
        }
        return std::nullopt;
    }
    // Nested objects and arrays are refused here: neither bracket starts a string, a word or a
    // digit.
    std::optional<JsonScalar> scalar() {
        if (at_ < text_.size() && text_[at_] == '"') {
            auto text = string();
            if (!text) return std::nullopt;
            return JsonScalar{true, *text};
        }
        // Only the front is matched: for `trueish` the rest stays unread, and `object` then fails
        // for want of a comma or brace.
        for (const std::string_view word : {"true", "false", "null"})
            if (take(word)) return JsonScalar{false, std::string(word)};
        const std::size_t start = at_;
        take('-');
        const std::size_t whole = digits();
        // A lone 0 is a number, but 01 is not: `whole` is 2 and its first digit is 0.
        if (whole == 0 || (whole > 1 && text_[at_ - whole] == '0')) return std::nullopt;
        if (take('.') && digits() == 0) return std::nullopt;
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (digits() == 0) return std::nullopt;
        }
        // The number keeps its spelling, so 1.50 and 1.5 remain different texts.
        return JsonScalar{false, std::string(text_.substr(start, at_ - start))};
    }
};

bool name_start(char c) {
    // The cast matters: `isalpha` is undefined for negative values, which a plain char may hold
    // for bytes from 0x80 up.
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
}
bool name_char(char c) {
    return name_start(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

class XmlReader : Cursor {
  public:
    explicit XmlReader(std::string_view text) : Cursor(text) {}

    // Returns the first problem met. Markup that starts with `<!`, or `<?` past the start, is
    // reported as a tag without a name.
    std::optional<std::string> problem() {
        if (text_.starts_with("<?xml")) {
            const auto end = text_.find("?>");
            if (end == std::string_view::npos) return "unfinished declaration";
            at_ = end + 2;
        }
        // Names of the elements not yet closed, innermost last; they are views into `text_`, so
        // nothing is copied.
        std::vector<std::string_view> open;
        bool root_seen = false;
        while (at_ < text_.size()) {
            if (text_[at_] != '<') {
                // Without another `<`, `find` gives npos and the minimum makes the run end with
                // the text.
                const std::size_t end = std::min(text_.find('<', at_), text_.size());
                const std::string_view chars = text_.substr(at_, end - at_);
                if (open.empty() && chars.find_first_not_of(" \t\r\n") != std::string_view::npos)
                    return "text outside the root element";
                if (auto bad = characters(chars, "")) return bad;
                at_ = end;
                continue;
            }
            ++at_;
            if (take('/')) {
                const std::string_view name = name_here();
                space();
                if (open.empty() || name != open.back() || !take('>')) return "mismatched end tag";
                open.pop_back();
                continue;
            }
            // With nothing open, a root seen earlier has already been closed, so this tag would
            // start another.
            if (open.empty() && root_seen) return "a second root element";
            root_seen = true;
            const std::string_view name = name_here();
            if (name.empty()) return "a tag without a name";
            std::set<std::string_view> attributes;
            for (;;) {
                const bool spaced = space();
                // An element closed in its own tag is never pushed, as no end tag will come for
                // it.
                if (take("/>")) break;
                if (take('>')) {
                    open.push_back(name);
                    break;
                }
                const std::string_view attribute = name_here();
                // White space is needed before an attribute but not before the tag's end: `<a
                // b="1"c="2">` fails, `<a b="1">` passes.
                if (!spaced || attribute.empty() || !attributes.insert(attribute).second)
                    return "a bad or repeated attribute name";
                space();
                if (!take('=')) return "an attribute without a value";
                space();
                if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\''))
                    return "an unquoted value";
                // The value ends at the same quote that began it, so the other kind may stand
                // inside.
                const char quote = text_[at_++];
                const std::size_t end = text_.find(quote, at_);
                if (end == std::string_view::npos) return "an unfinished value";
                // `<` is banned only here; character data is already cut at the next one.
                if (auto bad = characters(text_.substr(at_, end - at_), "<")) return bad;
                at_ = end + 1;
            }
        }
        if (!root_seen) return "no root element";
        if (!open.empty()) return "unclosed element " + std::string(open.back());
        return std::nullopt;
    }

  private:
    std::string_view name_here() {
        const std::size_t start = at_;
        if (at_ < text_.size() && name_start(text_[at_]))
            while (at_ < text_.size() && name_char(text_[at_])) ++at_;
        return text_.substr(start, at_ - start);
    }
    // Character data: valid UTF-8 of XML characters, '&' only in a known reference.
    static std::optional<std::string> characters(std::string_view chars, std::string_view banned) {
        while (!chars.empty()) {
            const Decoded decoded = decode_utf8(chars);
            if (decoded.length == 0) return "bytes that are not UTF-8";
            const char32_t c = decoded.code_point;
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF)
                return "a character XML cannot hold";
            if (c < 0x80 && banned.find(char(c)) != std::string_view::npos)
                return "a raw markup character";
            if (c == '&') {
                const auto end = chars.find(';');
                if (end == std::string_view::npos) return "an unfinished reference";
                // The text between `&` and `;`: for `&#38;`, `end` is 4 and `ref` is `#38`.
                const std::string_view ref = chars.substr(1, end - 1);
                const bool named =
                    ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos";
                const bool numeric =
                    ref.size() > 1 && ref[0] == '#' &&
                    ref.find_first_not_of("0123456789", 1) == std::string_view::npos;
                if (!named && !numeric) return "an unknown reference &" + std::string(ref) + ";";
                chars.remove_prefix(end + 1);
                continue;
            }
            chars.remove_prefix(decoded.length);
        }
        return std::nullopt;
    }
};

}  // namespace

std::optional<JsonObject> parse_json_object(std::string_view line) {
    // The result owns its strings, so it may outlive both the reader and `line`.
    return JsonReader(line).object();
}

std::optional<std::string> xml_problem(std::string_view document) {
    return XmlReader(document).problem();
}

}  // namespace unitcheck::testing
