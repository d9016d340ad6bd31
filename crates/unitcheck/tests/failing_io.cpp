// libunitcheck-failing-io, preloaded into a check program: close(2) or write(2) fails with EIO
// on a descriptor of a file in UNITCHECK_FAIL_DIR, as on a network file system that reports a
// lost write late. UNITCHECK_FAIL=close fails each close (the descriptor is closed all the
// same); UNITCHECK_FAIL=summary fails the write that carries a JSON report's summary.

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool failing(std::string_view what) {
    const char* chosen = std::getenv("UNITCHECK_FAIL");
    return chosen != nullptr && what == chosen;
}

// Whether `fd` is open on a file in UNITCHECK_FAIL_DIR (a nameless one reads "DIR/#N (deleted)").
bool in_failing_dir(int fd) {
    const char* dir = std::getenv("UNITCHECK_FAIL_DIR");
    if (dir == nullptr) return false;
    std::array<char, 64> link{};
    std::array<char, 4096> target{};
    const std::string_view prefix = "/proc/self/fd/";
    prefix.copy(link.data(), prefix.size());
    int digits = 0;
    for (int rest = fd; rest > 0 || digits == 0; rest /= 10) ++digits;
    for (int i = digits - 1, rest = fd; i >= 0; --i, rest /= 10)
        link[prefix.size() + std::size_t(i)] = char('0' + rest % 10);
    const ssize_t size = readlink(link.data(), target.data(), target.size() - 1);
    const std::size_t length = std::strlen(dir);
    return size > ssize_t(length) && std::strncmp(target.data(), dir, length) == 0 &&
           target[length] == '/';
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    const bool fail = failing("close") && in_failing_dir(fd);
    const int closed = real(fd);
    if (closed != 0 || !fail) return closed;
    errno = EIO;
    return -1;
}

extern "C" ssize_t write(int fd, const void* bytes, size_t size) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    const std::string_view text(static_cast<const char*>(bytes), size);
    if (failing("summary") && text.find(R"("event":"summary")") != text.npos &&
        in_failing_dir(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd, bytes, size);
}
