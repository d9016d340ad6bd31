#pragma once

// Bytes whose last ends where pages with no access begin: a call that reads past the end of an
// image or a list held so faults, even one that would store the bytes back unchanged.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>

namespace quarlin::testing {

class BeforeAHole {
  public:
    // A copy of `bytes` followed by at least `hole` bytes (one page at the least) with no access.
    explicit BeforeAHole(std::span<const std::uint8_t> bytes, std::size_t hole = 1) {
        const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
        const std::size_t hole_pages = (std::max<std::size_t>(hole, 1) + page - 1) / page * page;
        const std::size_t readable = (bytes.size() + page - 1) / page * page;
        length_ = readable + hole_pages;
        void* mapped =
            mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        start_ = static_cast<std::uint8_t*>(mapped);
        if (mprotect(start_ + readable, hole_pages, PROT_NONE) != 0) {
            munmap(start_, length_);
            throw std::bad_alloc();
        }
        image_ = {start_ + readable - bytes.size(), bytes.size()};
        std::ranges::copy(bytes, image_.begin());
    }
    BeforeAHole(const BeforeAHole&) = delete;
    BeforeAHole& operator=(const BeforeAHole&) = delete;
    ~BeforeAHole() { munmap(start_, length_); }

    // The copy; the hole starts at its end.
    std::span<std::uint8_t> image() const { return image_; }

  private:
    std::uint8_t* start_;
    std::size_t length_;
    std::span<std::uint8_t> image_;
};

}  // namespace quarlin::testing
