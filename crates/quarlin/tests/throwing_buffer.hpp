#pragma once

// A stream buffer that throws part way, shared by the tests and the fuzz target of the debug form.

#include <algorithm>
#include <cstddef>
#include <streambuf>
#include <string>

namespace quarlin::testing {

// What the buffer throws, told apart from anything the library or the stream might throw.
struct Thrown {};

// Takes the first `capacity` characters and throws at the next; its sync throws when `sync_throws`.
class ThrowingBuffer final : public std::streambuf {
  public:
    ThrowingBuffer(std::size_t capacity, bool sync_throws)
        : capacity_(capacity), sync_throws_(sync_throws) {}
    const std::string& taken() const { return taken_; }

  protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        const std::size_t n = std::min(std::size_t(count), capacity_ - taken_.size());
        taken_.append(data, n);
        if (n < std::size_t(count)) throw Thrown{};
        return count;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char one = traits_type::to_char_type(c);
        xsputn(&one, 1);
        return c;
    }
    int sync() override {
        if (sync_throws_) throw Thrown{};
        return 0;
    }

  private:
    std::size_t capacity_;
    bool sync_throws_;
    std::string taken_;
};

}  // namespace quarlin::testing
