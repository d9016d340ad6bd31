/*
 * Turns the path given for the report into something that can be written. follow_links walks
 * symbolic links one at a time and stops early at an entry of this process's own descriptor
 * folder; open_in_place opens what is there, or connects if it is a socket, and hands the result
 * to above_stderr. Failures of these last two travel in errno, which is kept across each close.
 */
#include "report_file/destination.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace unitcheck {
namespace {

// The descriptor of this process's own that `path` names when it lies in /proc/self/fd (as
// /dev/fd/N does) or a thread's fd folder: written through a copy of it, as a shell's >&N does.
std::optional<int> own_descriptor(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    std::array<char, PATH_MAX> real{};
    // Only the folder is resolved, so /dev/fd becomes /proc/PID/fd while the number stays as text;
    // resolving the last part too would lead to the open file and lose the number.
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

// A connection to the named socket at `path`, of whichever type it listens with.
int connected(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal size is refused too, so that the zeroed array keeps a NUL after the path.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    path.copy(address.sun_path, path.size());
    // A socket's type is fixed when it is made, so each try needs a new one; EPROTOTYPE means the
    // listener has another type, and other errors end the search.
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

}  // namespace

std::expected<Destination, int> follow_links(std::string path) {
    constexpr int most_links = 40;  // the kernel's own limit: the 41st gives ELOOP
    for (int links = 0; links <= most_links; ++links) {
        // Asked before lstat, because /proc/self/fd/1 is itself a link, and its text may be no
        // usable path, as with a pipe.
        if (const std::optional<int> fd = own_descriptor(path)) return Destination{path, fd};
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return Destination{path, std::nullopt};
        if (links == most_links) break;
        std::array<char, PATH_MAX> text{};
        const ssize_t size = readlink(path.c_str(), text.data(), text.size());
        if (size < 0) return std::unexpected(errno);
        // readlink cuts a long text silently, so a full buffer counts as too long.
        if (std::size_t(size) == text.size()) return std::unexpected(ENAMETOOLONG);
        std::string next(text.data(), std::size_t(size));
        const std::size_t slash = path.rfind('/');
        // A relative link starts from its own folder: out/a pointing to b becomes out/b.
        if (!next.starts_with('/') && slash != std::string::npos)
            next.insert(0, path, 0, slash + 1);
        path = std::move(next);
    }
    return std::unexpected(ELOOP);
}

int open_in_place(const std::string& path, const struct stat& seen) {
    const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    // Opening a socket gives ENXIO, but so can a device, hence the look at the type as well.
    if (fd >= 0 || errno != ENXIO || !S_ISSOCK(seen.st_mode)) return above_stderr(fd);
    return above_stderr(connected(path));
}

int above_stderr(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    // With standard output closed, open may return 1: the copy gets the first free number from 3
    // up, and 1 is closed again.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

}  // namespace unitcheck
