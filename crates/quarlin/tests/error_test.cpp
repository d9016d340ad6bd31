/*
 * Checks what an ElfError holds and how it prints: the payload each factory stores, equality, the
 * exact text of the streamed form, and how the inserter treats a stream that cannot take it all.
 * The table tests send errors through debug_form and compare the result with literal text. The
 * stream tests put special buffers under a std::ostream: LimitedBuffer accepts a set number of
 * bytes and then refuses, ThrowingBuffer throws, and a third ends the calling thread. For the
 * first two, the full text is rendered beforehand so that whatever the buffer took can be compared
 * with a prefix of it.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iomanip>
#include <limits>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "quarlin/error.hpp"
#include "quarlin/relocation.hpp"
#include "throwing_buffer.hpp"

namespace {

using namespace std::string_literals;
using quarlin::ElfError;
using quarlin::JsonError;
using quarlin::ObjectError;
using Kind = ElfError::Kind;
using quarlin::testing::ThrowingBuffer;
using quarlin::testing::Thrown;

// Renders into a fresh stream, so no width, flags or error state carries over from one call to the
// next.
std::string debug_form(const ElfError& error) {
    std::ostringstream out;
    out << error;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
    // stand in a function that returns a string.
    EXPECT_TRUE(out.good());
    // The rvalue str() hands over the stream's buffer instead of copying it.
    return std::move(out).str();
}

// Compares what an accessor returned with the wanted payload; a null `want` means the accessor
// must return null too.
template <class T>
void expect_payload(const T* got, const T* want) {
    if (want == nullptr) {
        EXPECT_EQ(got, nullptr);
    } else {
        // ASSERT leaves this helper before a null `got` is dereferenced below. It does not end the
        // calling test, which goes on with its next check.
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(*got, *want);
    }
}

TEST(ElfErrorTest, FactoriesKeepVariantAndPayload) {
    const std::error_code code = std::make_error_code(std::errc::permission_denied);
    const ObjectError object{"bad magic"};
    const JsonError json{"expected value", 3, 7};
    struct Case {
        ElfError error;
        Kind kind;
        // Empty for the Io, Object and Json rows: message() does not pass on the text inside an
        // ObjectError or JsonError, so "bad magic" is reachable only through object_error().
        std::string_view message;
        // At most one of these three pointers is set in a row, and none for Tool and Link. They
        // point at the locals above, which outlive the table.
        const std::error_code* io;
        const ObjectError* object;
        const JsonError* json;
    };
    const Case cases[] = {
        {ElfError::io(code), Kind::Io, "", &code, nullptr, nullptr},
        {ElfError::object(object), Kind::Object, "", nullptr, &object, nullptr},
        {ElfError::json(json), Kind::Json, "", nullptr, nullptr, &json},
        {ElfError::tool("ld exited with 1"), Kind::Tool, "ld exited with 1", nullptr, nullptr,
         nullptr},
        {ElfError::link("alignment overflow"), Kind::Link, "alignment overflow", nullptr, nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.message);
        expect_payload(c.error.io_error(), c.io);
        expect_payload(c.error.object_error(), c.object);
        expect_payload(c.error.json_error(), c.json);
    }
}

TEST(ElfErrorTest, EqualityNeedsSameVariantAndPayload) {
    // Paired below with an error code of the same number in the system category: codes are equal
    // only if both value and category match, so those two errors must differ.
    const auto enoent = std::make_error_code(std::errc::no_such_file_or_directory);
    struct Case {
        ElfError left;
        ElfError right;
        bool equal;
    };
    // Unequal rows differ in one respect where they can: the variant with the same text, the text,
    // the category, the line or the column. A comparison that skipped one of these would fail on
    // its row.
    const Case cases[] = {
        {ElfError::link("x"), ElfError::link("x"), true},
        {ElfError::tool("x"), ElfError::link("x"), false},
        {ElfError::link("x"), ElfError::link("y"), false},
        {ElfError::tool(""), ElfError::object({""}), false},
        {ElfError::io(enoent), ElfError::io(enoent), true},
        {ElfError::io(enoent), ElfError::io({enoent.value(), std::system_category()}), false},
        {ElfError::object({"a"}), ElfError::object({"b"}), false},
        {ElfError::json({"m", 3, 7}), ElfError::json({"m", 3, 7}), true},
        {ElfError::json({"m", 3, 7}), ElfError::json({"m", 3, 8}), false},
        {ElfError::json({"m", 3, 7}), ElfError::json({"m", 4, 7}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(debug_form(c.left) + " vs " + debug_form(c.right));
        EXPECT_EQ(c.left == c.right, c.equal);
        // Both orders and != are checked, so equality has to be symmetric and the two operators
        // have to agree.
        EXPECT_EQ(c.right == c.left, c.equal);
        EXPECT_EQ(c.left != c.right, !c.equal);
    }
}

TEST(DebugFormTest, QuotesAndEscapesMessages) {
    struct Case {
        // A std::string, not a C string, so that the row with an embedded NUL keeps all eight
        // characters; its literal needs the s suffix for the same reason.
        std::string message;
        std::string_view escaped;
    };
    const Case cases[] = {
        {"alignment overflow", R"(alignment overflow)"},
        {"unknown Dazodavu relocation 18", R"(unknown Dazodavu relocation 18)"},
        {"", R"()"},
        {"say \"hi\"", R"(say \"hi\")"},
        {"C:\\dir\\", R"(C:\\dir\\)"},
        {"a\nb\tc\rd", R"(a\nb\tc\rd)"},
        {"nul\0here"s, R"(nul\0here)"},
        {"it's a b", R"(it's a b)"},
        {"\x01\x1b\x7f", R"(\u{1}\u{1b}\u{7f})"},
        {"\u0301a", R"(\u{301}a)"},
        {"e\u0301\u0301", R"(e\u{301}\u{301})"},
        {"\ufe0f\u200c\uff9e", R"(\u{fe0f}\u{200c}\u{ff9e})"},  // Mn, Cf and Lm, all extending
        {"\u0903", "\u0903"},  // a spacing mark that does not extend
        {"\u0085\u00a0\u00ad", R"(\u{85}\u{a0}\u{ad})"},
        {"\u200b\u200d\u2028\u2029\u3000\ufeff",
         R"(\u{200b}\u{200d}\u{2028}\u{2029}\u{3000}\u{feff})"},
        {"\ue000\U000f0000\u0378\uffff\U0010ffff", R"(\u{e000}\u{f0000}\u{378}\u{ffff}\u{10ffff})"},
        {"caf\u00e9 \u6f22\u5b57 \U0001f600", "caf\u00e9 \u6f22\u5b57 \U0001f600"},
        {"\u20c1 \U00010940", "\u20c1 \U00010940"},  // both new in Unicode 17.0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        // append takes the string_view directly, which operator+ on a std::string does not in
        // C++20.
        EXPECT_EQ(debug_form(ElfError::link(c.message)), "Link(\""s.append(c.escaped) + "\")");
        EXPECT_EQ(debug_form(ElfError::tool(c.message)), "Tool(\""s.append(c.escaped) + "\")");
    }
}

TEST(DebugFormTest, EscapesEachByteThatBeginsNoWellFormedSequence) {
    struct Case {
        std::string bytes;
        std::string_view escaped;
    };
    // Bytes that form no valid sequence are escaped one by one, not as a group. The rows include
    // overlong forms (e0 9f bf would be U+07FF), surrogates (ed a0 80 would be U+D800), a value
    // past the last code point (f4 90 80 80 would be U+110000) and sequences cut short, where the
    // ordinary character that follows must survive, as the z does after e2 82.
    const Case cases[] = {
        {"\x80", R"(\x80)"},
        {"a\xbfz", R"(a\xbfz)"},
        {"\xc3", R"(\xc3)"},
        {"\xc3z", R"(\xc3z)"},
        {"\xe2\x82z", R"(\xe2\x82z)"},
        {"\xf0\x9f\x98", R"(\xf0\x9f\x98)"},
        {"\xc0\x80", R"(\xc0\x80)"},
        {"\xc1\xbf", R"(\xc1\xbf)"},
        {"\xe0\x80\x80", R"(\xe0\x80\x80)"},
        {"\xe0\x9f\xbf", R"(\xe0\x9f\xbf)"},
        {"\xf0\x8f\xbf\xbf", R"(\xf0\x8f\xbf\xbf)"},
        {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
        {"\xed\xbf\xbf", R"(\xed\xbf\xbf)"},
        {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
        {"\xf5\x80\x80\x80", R"(\xf5\x80\x80\x80)"},
        {"\xfe\xff", R"(\xfe\xff)"},
        {"\xe2\xe2\x82\xac", "\\xe2\u20ac"},  // the next byte starts a valid sequence
        {"\u00e9\xff\u00e9", "\u00e9\\xff\u00e9"},
        // The well-formed edges of Table 3-7.
        {"\xc2\x80", R"(\u{80})"},
        {"\xdf\xbf", "\u07ff"},
        {"\xe0\xa0\x80", "\u0800"},
        {"\xed\x9f\xbf", R"(\u{d7ff})"},
        {"\xee\x80\x80", R"(\u{e000})"},
        {"\xf0\x90\x80\x80", "\U00010000"},
        {"\xf4\x8f\xbf\xbf", R"(\u{10ffff})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(debug_form(ElfError::tool(c.bytes)), "Tool(\""s.append(c.escaped) + "\")");
    }
}

// A category whose name and messages need escaping, with a negative value.
class OddCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "odd \"io\""; }
    // For -7 this gives "code -7", a newline and a byte that is not UTF-8, so the category's own
    // text has to go through the same escaping as a message.
    std::string message(int value) const override {
        return "code " + std::to_string(value) + "\n\xff";
    }
};

TEST(DebugFormTest, ShowsIoObjectAndJsonPayloads) {
    // An error_code keeps only a pointer to its category, so the category has to outlive every
    // error made from it.
    static const OddCategory odd;
    // Computed rather than written out, because the largest size_t depends on the platform.
    const std::string max_size = std::to_string(std::numeric_limits<std::size_t>::max());
    struct Case {
        ElfError error;
        std::string form;
    };
    const Case cases[] = {
        {ElfError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
         R"(Io(IoError { category: "generic", value: 2, message: "No such file or directory" }))"},
        {ElfError::io({-7, odd}),
         R"(Io(IoError { category: "odd \"io\"", value: -7, message: "code -7\n\xff" }))"},
        {ElfError::object({"bad magic"}), R"(Object(ObjectError { message: "bad magic" }))"},
        {ElfError::object({"tab\there \u0301"}),
         R"(Object(ObjectError { message: "tab\there \u{301}" }))"},
        {ElfError::json({"expected value", 3, 7}),
         R"(Json(JsonError { message: "expected value", line: 3, column: 7 }))"},
        {ElfError::json({"\"", std::numeric_limits<std::size_t>::max(), 0}),
         R"(Json(JsonError { message: "\"", line: )" + max_size + ", column: 0 })"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(debug_form(c.error), c.form);
    }
}

// The form is never padded, and like every inserter it consumes the width, so that what comes
// next is not padded either.
TEST(DebugFormTest, IgnoresWidthAndFillAndConsumesTheWidth) {
    const ElfError error = ElfError::link("a\nb");
    const quarlin::BatchError batch{7, error};
    // Runs one insertion with a width of 40 pending and returns all that was written, followed by
    // a 5 that shows whether the width was used up.
    const auto with_width = [](auto&& insert) {
        std::ostringstream out;
        out << std::setw(40) << std::setfill('*') << std::left;
        insert(out);
        EXPECT_EQ(out.width(), 0);
        // Were the width still 40, this would print 5 and 39 asterisks instead of a lone 5.
        out << 5;
        return std::move(out).str();
    };
    EXPECT_EQ(with_width([&](std::ostream& out) { out << error; }), R"(Link("a\nb")5)");
    EXPECT_EQ(with_width([&](std::ostream& out) { out << batch; }),
              R"(BatchError { index: 7, error: Link("a\nb") }5)");
}

TEST(DebugFormTest, WritesNothingToAFailedStream) {
    std::ostringstream out;
    out.setstate(std::ios::failbit);
    // The inserter must return the stream it was given even when it writes nothing, so that
    // chained insertions still work.
    EXPECT_EQ(&(out << ElfError::link("relocation outside section")), &out);
    EXPECT_EQ(out.str(), "");
    // Exactly failbit: the inserter must not add badbit, since it never reached the buffer.
    EXPECT_EQ(out.rdstate(), std::ios::failbit);
}

// Takes the first `capacity` bytes, then refuses; counts the calls made after a refusal.
class LimitedBuffer final : public std::streambuf {
  public:
    // No put area is ever set, so single characters arrive through overflow and blocks through
    // xsputn, and no write escapes the count.
    explicit LimitedBuffer(std::size_t capacity) : capacity_(capacity) {}
    const std::string& taken() const { return taken_; }
    int calls_after_refusal() const { return calls_after_refusal_; }

  protected:
    // Accepts what still fits and reports the shorter count. With a capacity of 5 and 3 bytes
    // taken, a write of 4 stores 2, returns 2 and counts as the refusal; a write that exactly
    // fills the buffer does not. taken_ never grows past capacity_, so the subtraction cannot
    // wrap.
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        if (refused_) ++calls_after_refusal_;
        const std::size_t n = std::min(std::size_t(count), capacity_ - taken_.size());
        taken_.append(data, n);
        refused_ = refused_ || n < std::size_t(count);
        return std::streamsize(n);
    }
    int_type overflow(int_type c) override {
        // An eof argument carries no character to store, so it is answered with success and does
        // not touch the counters.
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char one = traits_type::to_char_type(c);
        return xsputn(&one, 1) == 1 ? c : traits_type::eof();
    }

  private:
    std::size_t capacity_;
    std::string taken_;
    // Stays true once set, so every later call to xsputn is counted, even one for zero bytes.
    bool refused_ = false;
    int calls_after_refusal_ = 0;
};

TEST(DebugFormTest, StopsAtTheFirstRefusedWrite) {
    // The first message mixes plain text, quotes, a two-byte character, a combining mark, a
    // newline and an invalid byte. Its form is 34 bytes long, so it is cut at every point from 0
    // to 34, including inside escapes and inside the two-byte character.
    const ElfError errors[] = {
        ElfError::link("say \"\u00e9\u0301\"\n\xff ok"),
        ElfError::io(std::make_error_code(std::errc::io_error)),
        ElfError::json({"x\ty", 12, 345}),
    };
    for (const ElfError& error : errors) {
        const std::string full = debug_form(error);
        // Compared after each interrupted rendering to show that printing leaves the error itself
        // unchanged.
        const ElfError before = error;
        for (std::size_t capacity = 0; capacity <= full.size(); ++capacity) {
            SCOPED_TRACE(full.substr(0, capacity));
            LimitedBuffer buffer(capacity);
            std::ostream out(&buffer);
            out << error;
            EXPECT_EQ(buffer.taken(), full.substr(0, capacity));
            EXPECT_EQ(buffer.calls_after_refusal(), 0);
            // With capacity equal to the full length nothing is refused, so the stream has to stay
            // free of badbit.
            EXPECT_EQ(out.bad(), capacity < full.size());
            EXPECT_EQ(error, before);
        }
    }
}

// As the standard inserters do: an exception from the buffer ends the rendering and sets badbit,
// and leaves the inserter only when the stream's exception mask includes badbit.
TEST(DebugFormTest, CatchesWhatTheStreamBufferThrows) {
    const ElfError link = ElfError::link("say \"\u00e9\u0301\"\n\xff ok");
    const quarlin::BatchError batch{7, ElfError::json({"x\ty", 12, 345})};
    // std::function lets the two forms, which print different types, share one table and one loop.
    const struct {
        const char* what;
        std::function<void(std::ostream&)> show;
    } forms[] = {
        {"an error", [&](std::ostream& out) { out << link; }},
        {"a batch error", [&](std::ostream& out) { out << batch; }},
    };
    for (const auto& form : forms) {
        std::ostringstream whole;
        form.show(whole);
        const std::string full = whole.str();
        // Every place the buffer can throw at, then a sync that throws after the whole form.
        for (std::size_t capacity = 0; capacity <= full.size(); ++capacity) {
            const bool at_sync = capacity == full.size();
            for (const std::ios::iostate mask : {std::ios::goodbit, std::ios::badbit}) {
                SCOPED_TRACE(::testing::Message() << form.what << ", throwing after " << capacity
                                                  << " characters, mask " << mask);
                ThrowingBuffer buffer(capacity, at_sync);
                std::ostream out(&buffer);
                out.exceptions(mask);
                // unitbuf asks for a flush after each insertion; without it nothing here would
                // call the buffer's sync.
                if (at_sync) out << std::unitbuf;
                if (mask == std::ios::goodbit) {
                    EXPECT_NO_THROW(form.show(out));
                } else {
                    // The buffer's own exception must come out, not the std::ios_base::failure
                    // that setting badbit through setstate would raise under this mask.
                    EXPECT_THROW(form.show(out), Thrown);
                }
                EXPECT_EQ(buffer.taken(), full.substr(0, capacity));
                // badbit alone, under both masks: the state has to be recorded even when the
                // exception goes on to the caller.
                EXPECT_EQ(out.rdstate(), std::ios::badbit);
            }
        }
    }
}

// A thread that ends inside the buffer unwinds through the inserter, which must let it pass.
TEST(DebugFormTest, LetsAThreadEndWhileItWrites) {
#if defined(_LIBCPP_VERSION)
    GTEST_SKIP() << "libc++abi cannot pass a thread's forced unwind on from catch (...), which an "
                    "inserter needs to set badbit: there, as with libc++'s own inserters, a "
                    "thread that ends inside one ends the process";
#endif
    struct EndingBuffer final : std::streambuf {
        // With no put area the first character written lands here. pthread_exit does not return,
        // so no result is needed.
        int_type overflow(int_type) override { pthread_exit(nullptr); }
    };
    EndingBuffer buffer;
    std::ostream out(&buffer);
    pthread_t thread;
    // Captures nothing, so that it converts to the plain function pointer pthread_create takes;
    // the stream comes in through the argument.
    const auto render = [](void* stream) -> void* {
        *static_cast<std::ostream*>(stream) << ElfError::link("relocation outside section");
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, nullptr, render, &out), 0);
    // The buffer and stream live on this thread's stack, so it must wait for the other to end. The
    // join also makes reading the stream's state below free of a data race.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_TRUE(out.bad());
}

}  // namespace
