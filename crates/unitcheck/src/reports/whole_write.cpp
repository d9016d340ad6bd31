#include "reports/whole_write.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace unitcheck {
namespace {

constexpr std::size_t keep_capacity = 64 * 1024;

// Whether `size` more bytes would carry a regular file past the file size limit, which the kernel
// would meet by writing up to it: the piece is refused whole instead, so the file holds whole ones.
bool passes_size_limit(int fd, std::size_t size) noexcept {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    struct stat file {};
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) return false;
    const int flags = fcntl(fd, F_GETFL);
    const off_t at = flags >= 0 && (flags & O_APPEND) != 0 ? file.st_size : lseek(fd, 0, SEEK_CUR);
    return at >= 0 && rlim_t(at) + size > limit.rlim_cur;
}

}  // namespace

bool write_all(int fd, std::span<const char> bytes) noexcept {
    if (!bytes.empty() && passes_size_limit(fd, bytes.size())) {
        errno = EFBIG;
        return false;
    }
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(wrote));
    }
    return true;
}

// A large buffer is let go as the next piece starts rather than as the last one is written, so
// that a flush does no more than write(2): the report's ending waits on a flush in flight.
void WholeWriteBuffer::start_piece() {
    if (pending_.empty() && pending_.capacity() > keep_capacity) pending_ = std::string();
}

WholeWriteBuffer::int_type WholeWriteBuffer::overflow(int_type c) {
    start_piece();
    if (!traits_type::eq_int_type(c, traits_type::eof()))
        pending_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
}

std::streamsize WholeWriteBuffer::xsputn(const char* text, std::streamsize size) {
    start_piece();
    pending_.append(text, static_cast<std::size_t>(size));
    return size;
}

int WholeWriteBuffer::sync() {
    errno = 0;
    const bool wrote = write_all(fd_, pending_);
    if (!wrote && error_ == 0) error_ = errno != 0 ? errno : EIO;  // EIO: a write of 0 bytes
    pending_.clear();
    return wrote ? 0 : -1;
}

}  // namespace unitcheck
