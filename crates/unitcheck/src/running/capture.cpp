#include "running/capture.hpp"

#include <iostream>

namespace unitcheck {
namespace {

// The one piece of global mutable state: which sink the calling thread writes to. Capturing the
// process-wide standard streams per check needs it; each thread touches only its own copy.
thread_local std::string* current_sink = nullptr;

}  // namespace

DispatchBuffer::int_type DispatchBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (current_sink != nullptr) {
        current_sink->push_back(traits_type::to_char_type(c));
        return c;
    }
    return original_->sputc(traits_type::to_char_type(c));
}

std::streamsize DispatchBuffer::xsputn(const char* text, std::streamsize size) {
    if (current_sink != nullptr) {
        current_sink->append(text, static_cast<std::size_t>(size));
        return size;
    }
    return original_->sputn(text, size);
}

int DispatchBuffer::sync() {
    return current_sink != nullptr ? 0 : original_->pubsync();
}

StreamCapture::StreamCapture()
    : out_(std::cout.rdbuf()), err_(std::cerr.rdbuf()), log_(std::clog.rdbuf()) {
    std::cout.flush();
    std::cout.rdbuf(&out_);
    std::cerr.rdbuf(&err_);
    std::clog.rdbuf(&log_);
}

void StreamCapture::reinstate() noexcept {
    // Only a stream that differs is touched: other checks may be writing to the rest.
    const auto restore = [](std::ostream& stream, DispatchBuffer& buffer) {
        if (stream.rdbuf() != &buffer || !stream.good()) stream.rdbuf(&buffer);
    };
    restore(std::cout, out_);
    restore(std::cerr, err_);
    restore(std::clog, log_);
}

StreamCapture::~StreamCapture() {
    std::cout.rdbuf(out_.original());
    std::cerr.rdbuf(err_.original());
    std::clog.rdbuf(log_.original());
    std::cout.flush();
}

ThreadSink::ThreadSink(std::string* sink) noexcept : previous_(current_sink) {
    current_sink = sink;
}

ThreadSink::~ThreadSink() {
    current_sink = previous_;
}

}  // namespace unitcheck
