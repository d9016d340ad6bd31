/*
 * Carries the report's file from creation to its final name or its removal. new_file does early
 * what allocates or opens: it holds the directory, makes the new file, and prepares the names and
 * the message prefix. put_in_place later needs only that stored state to set owner and mode, link,
 * close and rename. abandon undoes whatever stage was reached, guided by `named` and the held
 * descriptors, so those fields must match what exists on disk at each step.
 */
#include "report_file/report_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "report_file/destination.hpp"
#include "reports/whole_write.hpp"

namespace unitcheck {
namespace {

constexpr std::size_t suffix_size = 7;  // ".XXXXXX"
constexpr std::string_view letters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// `fd` held, or -1 with errno when it cannot be.
Held hold(int fd) {
    // Takes over `fd`: it is closed if fstat fails. A negative `fd` passes through with errno
    // untouched, so the caller can still report why the open before it failed.
    struct stat status {};
    if (fd < 0) return Held{};
    if (fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return Held{};
    }
    return Held{fd, status.st_dev, status.st_ino};
}

template <std::size_t size>
void copy_name(std::array<char, size>& into, std::string_view name) {
    // A longer name is cut to leave room for the NUL.
    const std::size_t length = std::min(name.size(), size - 1);
    name.copy(into.data(), length);
    into[length] = '\0';
}

// The temporary's last six characters made afresh from `seed`'s bits.
void new_suffix(ReportFile& file, std::uint64_t seed) noexcept {
    // Writes the seed's base-62 digits, lowest first, over the last six characters: seed 63 gives
    // BBAAAA. The name must already end in six characters to spare; working in place needs no
    // allocation, which link_in relies on.
    char* end = file.temporary.data() + std::strlen(file.temporary.data());
    for (char* at = end - (suffix_size - 1); at != end; ++at, seed /= letters.size())
        *at = letters[seed % letters.size()];
}

std::uint64_t random_seed() noexcept {
    std::uint64_t seed = 0;
    // GRND_NONBLOCK makes getrandom fail rather than wait while the kernel's pool is not ready;
    // the process id and the time then serve, and O_EXCL still catches a clash.
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed)
        seed = std::uint64_t(getpid()) * 0x9E37'79B9'7F4A'7C15 ^ std::uint64_t(time(nullptr));
    return seed;
}

// The new file of `file`, made in its directory: nameless where the file system can, and then
// linked in through /proc, else under a fresh temporary name. -1 with errno when it cannot.
int make_new_file(ReportFile& file) {
    const int nameless = openat(file.directory.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (nameless >= 0) {
        // Moved before the number goes into proc_link, which must name the descriptor that is
        // kept.
        const int fd = above_stderr(nameless);
        if (fd < 0) return -1;
        std::snprintf(file.proc_link.data(), file.proc_link.size(), "/proc/self/fd/%d", fd);
        struct stat linked {
        }, opened{};
        // link_in will reach the file through this /proc path, so it is tried now, while a named
        // file can still be made instead.
        if (stat(file.proc_link.data(), &linked) == 0 && fstat(fd, &opened) == 0 &&
            linked.st_ino == opened.st_ino && linked.st_dev == opened.st_dev)
            return fd;
        ::close(fd);  // no /proc to link it in through: a named one serves
    }
    std::uint64_t seed = random_seed();
    for (int attempt = 0; attempt < 100; ++attempt, seed = seed * 6364136223846793005u + 1) {
        new_suffix(file, seed);
        const int fd = openat(file.directory.fd, file.temporary.data(),
                              O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a taken name is worth another try; another error would come back under any name.
        if (fd < 0 && errno == EEXIST) continue;
        // Set before above_stderr, which may fail after the file exists: abandon then knows there
        // is a name to remove.
        file.named = fd >= 0;
        return above_stderr(fd);
    }
    errno = EEXIST;
    return -1;
}

// What the file at the report's name is, when it is a regular file the new one replaces.
bool replaced(const ReportFile& file, struct stat& old) noexcept {
    // The links were followed at the start, so one found here now is not followed: it counts as no
    // file to replace, and the rename would take its place.
    return fstatat(file.directory.fd, file.name.data(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(old.st_mode);
}

// Gives the new file `old`'s owner and group; whether it has them.
bool keep_owner(int fd, const struct stat& old) noexcept {
    struct stat mine {};
    if (fstat(fd, &mine) != 0) return false;
    // fchown is called only when the owner or group differs, as changing them may need privileges
    // that the process lacks.
    return (mine.st_uid == old.st_uid && mine.st_gid == old.st_gid) ||
           fchown(fd, old.st_uid, old.st_gid) == 0;
}

[[gnu::cold]] std::string owner_failure(const std::string& prefix, const struct stat& old) {
    return prefix + "it belongs to user " + std::to_string(old.st_uid) + " and group " +
           std::to_string(old.st_gid) +
           ", which this process cannot give the new report, and would take it over";
}

[[gnu::cold]] std::string failure_text(std::string_view what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

// Whether the report may have been cut by RLIMIT_FSIZE: it reached the limit.
bool at_size_limit(const ReportFile& file) noexcept {
    struct stat status {};
    rlimit limit{};
    // A write stopped by the limit leaves the file exactly that long, so with a limit of 4096 a
    // report of 4096 bytes counts as cut, even if it happened to fit.
    return fstat(file.report.fd, &status) == 0 && S_ISREG(status.st_mode) &&
           getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
           rlim_t(status.st_size) >= limit.rlim_cur;
}

Failure system_failure(int error) noexcept {
    return Failure{Failure::error, error};
}

// The nameless new file linked in under a free temporary name.
Failure link_in(ReportFile& file) noexcept {
    for (std::uint64_t attempt = 1;; ++attempt) {
        // linkat does not overwrite, so the file first gets a temporary name, which a rename can
        // then move over the old report. AT_SYMLINK_FOLLOW links the open file rather than the
        // /proc entry.
        if (linkat(AT_FDCWD, file.proc_link.data(), file.directory.fd, file.temporary.data(),
                   AT_SYMLINK_FOLLOW) == 0)
            break;
        if (errno != EEXIST || attempt == 100) return system_failure(errno);
        // Later suffixes come from the inode and the attempt, which are at hand without asking the
        // system for random bytes.
        new_suffix(file, file.report.inode * attempt + attempt);
    }
    file.named = true;
    return {};
}

}  // namespace

bool Held::intact() const noexcept {
    struct stat now {};
    // The number alone proves nothing: if a check closes 5 and its next open returns 5, only the
    // device and inode show that it is another file.
    return fd >= 0 && fstat(fd, &now) == 0 && now.st_dev == device && now.st_ino == inode;
}

const char* reason(Failure failure) noexcept {
    switch (failure.kind) {
        case Failure::none:
            return "no failure";
        case Failure::lost:
            return "a check closed the report's descriptor or opened another file in its place";
        case Failure::owner:
            return "the file it replaces has an owner or group that the new report cannot keep";
        case Failure::error:
            // Unlike strerror, this does not translate the text, so it takes no locale lock and
            // allocates nothing.
            return strerrordesc_np(failure.error_number);
    }
    return "unknown failure";
}

std::unique_ptr<ReportFile> in_place(int fd, std::string failure_prefix) {
    auto file = std::make_unique<ReportFile>();
    // `replaces` stays false and no directory is held, so put_in_place only checks the descriptor
    // and leaves closing it to others.
    file->report = hold(fd);
    file->failure_prefix = std::move(failure_prefix);
    return file;
}

std::expected<std::unique_ptr<ReportFile>, std::string> new_file(const std::string& target,
                                                                 const std::string& shown,
                                                                 std::string failure_prefix) {
    const std::size_t slash = target.rfind('/');
    // "report.xml" gives the folder ".", "/report.xml" gives "/", and "out/report.xml" gives
    // "out".
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    const auto fail = [&](int error) {
        return std::unexpected(failure_text("could not create a file beside", shown, error));
    };
    // A path that ends in a slash can only mean a directory.
    if (name.empty()) return fail(EISDIR);
    auto file = std::make_unique<ReportFile>();
    file->replaces = true;
    file->failure_prefix = std::move(failure_prefix);
    // O_PATH needs no read permission on the directory and is enough for the calls that work
    // relative to it.
    file->directory = hold(above_stderr(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
    if (file->directory.fd < 0) return fail(errno);
    const long longest = fpathconf(file->directory.fd, _PC_NAME_MAX);
    const std::size_t most =
        longest > 0 ? std::min(std::size_t(longest), std::size_t(NAME_MAX)) : std::size_t(NAME_MAX);
    if (name.size() > most) {
        abandon(*file);
        return fail(ENAMETOOLONG);
    }
    copy_name(file->name, name);
    // The name gives way to the suffix: with a limit of 255, a name of 255 characters keeps 248
    // and gains 7.
    copy_name(file->temporary,
              name.substr(0, most > suffix_size ? most - suffix_size : 0) + ".XXXXXX");
    const mode_t mask = umask(0);  // umask can only be read by setting it
    umask(mask);
    // Worked out now because a check may change the umask; 022 gives 0644.
    file->new_mode = 0666 & ~mask;
    file->report = hold(make_new_file(*file));
    if (file->report.fd < 0) {
        const int error = errno;
        abandon(*file);
        return fail(error);
    }
    if (file->named) {
        std::array<char, PATH_MAX> real{};
        // Resolved while a relative folder still means what it did at the start. A nameless file
        // needs no such path, as it gets a name only in put_in_place.
        if (realpath(folder.c_str(), real.data()) != nullptr)
            file->temporary_path = std::string(real.data()) + "/" + file->temporary.data();
    }
    struct stat old {};
    // Tried before any check runs, so that an owner that cannot be kept stops the run at its start
    // and not after the work is done.
    if (replaced(*file, old) && !keep_owner(file->report.fd, old)) {
        std::string message = owner_failure("could not replace " + shown + ": ", old);
        abandon(*file);
        return std::unexpected(std::move(message));
    }
    return file;
}

int report_descriptor(const ReportFile& file) noexcept {
    return file.report.intact() ? file.report.fd : -1;
}

Failure put_in_place(ReportFile& file) noexcept {
    if (!file.report.intact() || (file.replaces && !file.directory.intact()))
        return Failure{Failure::lost};
    if (!file.replaces) return {};
    struct stat old {};
    // Looked up again, since the file at that name may have come, gone or changed during the run.
    const bool replacing = replaced(file, old);
    if (replacing && !keep_owner(file.report.fd, old)) return Failure{Failure::owner};
    // Follows the change of owner, so that the file stays at 0600 until its group is right. The
    // mask keeps the permission bits only: 0100640 becomes 0640.
    if (fchmod(file.report.fd, replacing ? old.st_mode & 0777 : file.new_mode) != 0)
        return system_failure(errno);
    if (!file.named)
        if (const Failure linked = link_in(file); linked.kind != Failure::none) return linked;
    // Closed before the rename, because close can still report a failed write, and the old report
    // must then stay.
    const int closed = ::close(std::exchange(file.report.fd, -1));
    Failure failure{};
    if (closed != 0) failure = system_failure(errno);
    if (closed == 0 && renameat(file.directory.fd, file.temporary.data(), file.directory.fd,
                                file.name.data()) != 0)
        failure = system_failure(errno);
    if (failure.kind != Failure::none) return failure;
    // The temporary name is gone after the rename, so abandon must no longer try to remove it.
    file.named = false;
    file.finished = true;
    return {};
}

void abandon(ReportFile& file) noexcept {
    // The held directory works even if its path has changed; the absolute path is the fallback for
    // when a check has closed or replaced that descriptor.
    if (file.named && file.directory.intact())
        unlinkat(file.directory.fd, file.temporary.data(), 0);
    else if (file.named && !file.temporary_path.empty())
        unlink(file.temporary_path.c_str());
    file.named = false;
    // A number that now belongs to another file is left alone, since closing it would take away a
    // check's own descriptor.
    for (Held* held : {&file.report, &file.directory})
        if (held->intact()) ::close(std::exchange(held->fd, -1));
}

bool commit_report_file(ReportFile& file, int write_error, int err) noexcept {
    // A descriptor a check took says so itself; put_in_place finds it out.
    const bool intact = file.report.intact();
    // A write error or a size at the limit stops the rename, so an incomplete report does not
    // replace the old one.
    const Failure failure = intact && write_error != 0      ? system_failure(write_error)
                            : intact && at_size_limit(file) ? system_failure(EFBIG)
                                                            : put_in_place(file);
    if (failure.kind == Failure::none) return true;
    abandon(file);
    // Written in three pieces, as joining them would allocate.
    const std::string_view text = reason(failure);
    (void)write_all(err, file.failure_prefix);
    (void)write_all(err, text);
    (void)write_all(err, std::string_view("\n"));
    return false;
}

}  // namespace unitcheck
