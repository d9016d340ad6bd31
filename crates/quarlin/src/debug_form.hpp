#pragma once

// Writing the debug form to a stream, shared by the inserters of ElfError and BatchError; internal
// to the library.

#include <array>
#include <charconv>
#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "quarlin/error.hpp"

namespace quarlin::detail {

// Writes pieces straight to a stream buffer, so the stream's width and fill never apply, and
// stops at the first piece the buffer does not take whole.
class Sink {
  public:
    explicit Sink(std::streambuf& buffer) noexcept : buffer_(buffer) {}

    void put(std::string_view piece) {
        if (failed_ || piece.empty()) return;
        const auto size = static_cast<std::streamsize>(piece.size());
        failed_ = buffer_.sputn(piece.data(), size) != size;
    }
    template <class Integer>
    void put_number(Integer value) {
        std::array<char, 24> digits;
        put({digits.data(),
             std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr});
    }
    bool failed() const noexcept { return failed_; }

  private:
    std::streambuf& buffer_;
    bool failed_ = false;
};

// The variant name and the payload in parentheses.
void put_debug_form(Sink& sink, const ElfError& error);

// The steps of a formatted output function around the writing, as std::ostream::sentry and the
// standard inserters take them (see `insert`).
bool ready_for_output(std::ostream& out);
void finish_output(std::ostream& out, const Sink& sink);
void output_threw(std::ostream& out);

// Runs `render` on the stream's buffer as a standard inserter writes: nothing to a stream that is
// not good; a refused piece ends the text and sets badbit; an exception from the buffer sets
// badbit and leaves only when the stream's exception mask has badbit. Unlike libstdc++'s sentry,
// the sync that unitbuf asks for runs where its exception is caught, not in a destructor.
template <class Render>
std::ostream& insert(std::ostream& out, Render&& render) {
    if (!ready_for_output(out)) return out;
    try {
        Sink sink(*out.rdbuf());
        render(sink);
        finish_output(out, sink);
    } catch (...) {
        output_threw(out);
    }
    return out;
}

}  // namespace quarlin::detail
