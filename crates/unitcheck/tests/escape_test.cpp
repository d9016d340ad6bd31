/*
 * Table tests for the UTF-8 decoder and for the JSON and XML escapers that the reports use. One
 * test feeds byte strings to the decoder and checks the length and code point it gives for the
 * first character. The other runs each text through the JSON, XML text and XML attribute escapers
 * and compares whole results, including control characters and malformed bytes.
 */
#include "reports/escape.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace unitcheck {
namespace {

struct Decoding {
    std::string_view text;
    char32_t code_point;
    std::size_t length;
};

TEST(DecodeUtf8, AcceptsOnlyShortestFormsOfScalarValues) {
    // Length 0 means that nothing was decoded, for empty as for malformed input. A real NUL
    // therefore has code point 0 but length 1, and needs an explicit view size, since a plain
    // literal would end at it.
    const std::vector<Decoding> cases = {
        {"", 0, 0},
        {"a", 'a', 1},
        {std::string_view("\0", 1), 0, 1},
        {"\xc3\xa4z", 0xE4, 2},
        {"\xe2\x82\xac", 0x20AC, 3},
        {"\xf0\x9f\x98\x80", 0x1F600, 4},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
        {"\x80", 0, 0},              // a lone continuation byte
        {"\xc3", 0, 0},              // cut short
        {"\xc3z", 0, 0},             // not followed by a continuation byte
        {"\xc0\x80", 0, 0},          // overlong NUL
        {"\xe0\x80\xaf", 0, 0},      // overlong '/'
        {"\xed\xa0\x80", 0, 0},      // a surrogate
        {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
        {"\xff", 0, 0},
    };
    for (const Decoding& c : cases) {
        const Decoded decoded = decode_utf8(c.text);
        EXPECT_EQ(decoded.length, c.length) << testing::PrintToString(std::string(c.text));
        // At length 0 the code point is left unchecked; the 0 in those rows is a filler.
        if (c.length > 0) {
            EXPECT_EQ(decoded.code_point, c.code_point);
        }
    }
}

struct Escaping {
    std::string_view text;
    std::string_view json;
    std::string_view xml;
    // Tab, newline and carriage return make the difference: an XML parser turns them into spaces
    // in an attribute unless they are character references.
    std::string_view attribute = {};  // where it differs from `xml`
};

TEST(Escape, JsonAndXmlForEveryKindOfCharacter) {
    // Each malformed byte gets its own U+FFFD, so the two in "bad \xff\xc3" give two.
    const std::vector<Escaping> cases = {
        {"", R"("")", ""},
        {"plain text", R"("plain text")", "plain text"},
        {R"(a "quoted" \ path)", R"("a \"quoted\" \\ path")", "a &quot;quoted&quot; \\ path"},
        {"<&>'", R"("<&>'")", "&lt;&amp;&gt;&apos;"},
        {"tab\tline\ncr\r", R"("tab\tline\ncr\r")", "tab\tline\ncr&#13;",
         "tab&#9;line&#10;cr&#13;"},
        {"\n\t\r\n", R"("\n\t\r\n")", "\n\t&#13;\n", "&#10;&#9;&#13;&#10;"},
        {std::string_view("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")",
         "nul\xEF\xBF\xBD"
         "bell\xEF\xBF\xBD"},
        {"del\x7f", R"("del\u007f")", "del\x7f"},
        {"\xc3\xa4 \xe2\x82\xac", "\"\xc3\xa4 \xe2\x82\xac\"", "\xc3\xa4 \xe2\x82\xac"},
        {"bad \xff\xc3", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD\"", "bad \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xef\xbf\xbe", "\"\xef\xbf\xbe\"", "\xEF\xBF\xBD"},  // U+FFFE: JSON may, XML may not
    };
    for (const Escaping& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(json_string(c.text), c.json);
        EXPECT_EQ(xml_text(c.text), c.xml);
        EXPECT_EQ(xml_attribute(c.text), c.attribute.empty() ? c.xml : c.attribute);
    }
}

}  // namespace
}  // namespace unitcheck
