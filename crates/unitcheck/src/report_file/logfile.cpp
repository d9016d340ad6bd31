#include "report_file/logfile.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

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

// `fd`, moved above standard error: were standard output closed, a check's output would
// otherwise go into the report. -1 with errno when that fails.
int above_stderr(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

// The descriptor of this process's own that `path` names when it lies in /proc/self/fd (as
// /dev/fd/N does): written through a copy of it, as a shell's >&N does, at its offset.
std::optional<int> own_descriptor(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    std::array<char, PATH_MAX> real{};
    if (realpath(path.substr(0, slash + 1).c_str(), real.data()) == nullptr) return std::nullopt;
    const std::string_view folder = real.data();
    const std::string process = "/proc/" + std::to_string(getpid()) + "/";
    if (folder != process + "fd" &&
        !(folder.starts_with(process + "task/") && folder.ends_with("/fd")))
        return std::nullopt;
    const std::string_view name = std::string_view(path).substr(slash + 1);
    int fd = -1;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (error != std::errc{} || end != name.data() + name.size()) return std::nullopt;
    return fd;
}

// What `path` names once the symlinks of its last part are followed (directories on the way are
// left to the kernel): a name, perhaps of nothing yet (a dangling link's target), or one of this
// process's descriptors (/dev/stdout, /dev/fd/N).
struct Target {
    std::string path;
    std::optional<int> descriptor;
};
std::expected<Target, int> final_target(std::string path) {
    constexpr int most_links = 40;  // the kernel's own limit (ELOOP)
    for (int links = 0; links < most_links; ++links) {
        if (const std::optional<int> fd = own_descriptor(path)) return Target{path, fd};
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return Target{path, std::nullopt};
        std::array<char, PATH_MAX> text{};
        const ssize_t size = readlink(path.c_str(), text.data(), text.size());
        if (size < 0) return std::unexpected(errno);
        if (std::size_t(size) == text.size()) return std::unexpected(ENAMETOOLONG);
        std::string next(text.data(), std::size_t(size));
        const std::size_t slash = path.rfind('/');
        if (!next.starts_with('/') && slash != std::string::npos)
            next.insert(0, path, 0, slash + 1);
        path = std::move(next);
    }
    return std::unexpected(ELOOP);
}

// A connection to the named socket at `path`, of whichever type it listens with.
int connected(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    path.copy(address.sun_path, path.size());
    for (const int type : {SOCK_STREAM, SOCK_SEQPACKET, SOCK_DGRAM}) {
        const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return fd;
        const int error = errno;
        ::close(fd);
        errno = error;
        if (error != EPROTOTYPE) return -1;
    }
    return -1;
}

// Opens what is at `path` (seen as `seen`) for writing in place; -1 with errno when it cannot.
int open_in_place(const std::string& path, const struct stat& seen) {
    const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO || !S_ISSOCK(seen.st_mode)) return above_stderr(fd);
    return above_stderr(connected(path));
}

}  // namespace

Logfile::Logfile(std::string path, std::string target, std::string temporary, int fd)
    : path_(std::move(path)),
      target_(std::move(target)),
      temporary_(std::move(temporary)),
      fd_(fd),
      buffer_(std::make_unique<WholeWriteBuffer>(fd)) {}

Logfile::Logfile(Logfile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      committed_(std::exchange(other.committed_, true)) {}

Logfile::~Logfile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

std::expected<Logfile, std::string> Logfile::create(const std::string& path) {
    const auto target = final_target(path);
    if (!target)
        return std::unexpected(failure("could not follow the links of", path, target.error()));
    if (target->descriptor) {
        const int fd = fcntl(*target->descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (fd < 0) return std::unexpected(failure("could not open", path, errno));
        return Logfile(path, {}, {}, fd);
    }
    struct stat seen {};
    if (stat(path.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) {
        if (S_ISDIR(seen.st_mode))
            return std::unexpected(failure("could not write the report to", path, EISDIR));
        const int fd = open_in_place(path, seen);
        if (fd < 0) return std::unexpected(failure("could not open", path, errno));
        struct stat opened {};
        if (fstat(fd, &opened) == 0 && !S_ISREG(opened.st_mode)) return Logfile(path, {}, {}, fd);
        ::close(fd);  // a regular file took its place meanwhile: that is replaced as usual
    }
    std::string temporary = target->path + ".XXXXXX";
    const int created = ::mkstemp(temporary.data());  // O_EXCL, mode 0600: nobody else's file
    const int fd = above_stderr(created);
    if (fd < 0) {
        const int error = errno;
        if (created >= 0) ::unlink(temporary.c_str());
        return std::unexpected(failure("could not create a file beside", path, error));
    }
    return Logfile(path, target->path, std::move(temporary), fd);
}

std::streambuf* Logfile::buffer() const noexcept {
    return buffer_.get();
}

std::optional<Logfile::Handles> Logfile::handles() const {
    if (target_.empty()) return std::nullopt;
    return Handles{fd_, unsigned(mode_for(target_)), temporary_.c_str(), target_.c_str()};
}

std::expected<void, std::string> Logfile::commit() {
    const bool flushed = buffer_->pubsync() == 0;
    int error = buffer_->error();
    if (error == 0 && !target_.empty() && ::fchmod(fd_, mode_for(target_)) != 0) error = errno;
    if (::close(std::exchange(fd_, -1)) != 0 && error == 0) error = errno;
    if (error == 0 && !flushed) error = EIO;
    if (error == 0 && !target_.empty() && ::rename(temporary_.c_str(), target_.c_str()) != 0)
        error = errno;
    if (error != 0) return std::unexpected(failure("could not write the report to", path_, error));
    committed_ = true;
    return {};
}

}  // namespace unitcheck
