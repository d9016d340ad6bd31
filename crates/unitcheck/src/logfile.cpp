#include "logfile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace unitcheck {
namespace {

[[gnu::cold]] std::string failure(std::string_view what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

// The mode a file created at `path` by a plain open would end with: that of the file it
// replaces, else 0666 less the umask.
mode_t mode_for(const std::string& path) {
    struct stat existing {};
    if (stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        return existing.st_mode & 0777;
    const mode_t mask = umask(0);  // umask can only be read by setting it
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

// A buffered stream onto a file descriptor that it owns; a failed write makes the stream bad.
class Logfile::FileBuffer final : public std::streambuf {
  public:
    explicit FileBuffer(int fd) : fd_(fd), space_(64 * 1024) {
        setp(space_.data(), space_.data() + space_.size());
    }
    ~FileBuffer() override { close(); }
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;

    int fd() const noexcept { return fd_; }
    int error() const noexcept { return error_; }

    // Closes the descriptor; false (with error()) when that or an earlier write failed.
    bool close() noexcept {
        if (fd_ < 0) return error_ == 0;
        if (::close(fd_) != 0 && error_ == 0) error_ = errno;
        fd_ = -1;
        return error_ == 0;
    }

  protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }

    int sync() override { return drain() ? 0 : -1; }

  private:
    bool drain() noexcept {
        const char* at = pbase();
        while (at < pptr() && error_ == 0) {
            const ssize_t written = ::write(fd_, at, std::size_t(pptr() - at));
            if (written > 0)
                at += written;
            else if (written < 0 && errno != EINTR)
                error_ = errno;
        }
        setp(space_.data(), space_.data() + space_.size());
        return error_ == 0;
    }

    int fd_;
    int error_ = 0;
    std::vector<char> space_;
};

Logfile::Logfile(std::string path, std::string temporary, int fd)
    : path_(std::move(path)),
      temporary_(std::move(temporary)),
      buffer_(std::make_unique<FileBuffer>(fd)) {}

Logfile::Logfile(Logfile&&) noexcept = default;

Logfile::~Logfile() {
    if (buffer_ && !committed_) {
        buffer_->close();
        ::unlink(temporary_.c_str());
    }
}

std::expected<Logfile, std::string> Logfile::create(const std::string& path) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());  // O_EXCL and mode 0600: nobody else's file
    if (fd < 0) return std::unexpected(failure("could not create a file beside", path, errno));
    return Logfile(path, std::move(temporary), fd);
}

std::streambuf* Logfile::buffer() const noexcept {
    return buffer_.get();
}

Logfile::Handles Logfile::handles() const {
    return {buffer_->fd(), unsigned(mode_for(path_)), temporary_.c_str(), path_.c_str()};
}

std::expected<void, std::string> Logfile::commit() {
    if (buffer_->pubsync() != 0 || ::fchmod(buffer_->fd(), mode_for(path_)) != 0 ||
        !buffer_->close())
        return std::unexpected(failure("could not write the report to", path_,
                                       buffer_->error() != 0 ? buffer_->error() : errno));
    if (::rename(temporary_.c_str(), path_.c_str()) != 0)
        return std::unexpected(failure("could not write the report to", path_, errno));
    committed_ = true;
    return {};
}

}  // namespace unitcheck
