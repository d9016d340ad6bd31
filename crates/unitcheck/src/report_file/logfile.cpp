/*
 * Ties the report's stream to the file behind it. Logfile::create decides between writing in place
 * and making a new file, Buffer passes the text on while the descriptor is still the report's, and
 * commit flushes and then finishes the file or abandons it. Buffer keeps a reference to the
 * descriptor record inside the ReportFile, so that object must outlive it and stay at one address.
 */
#include "report_file/logfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "report_file/destination.hpp"
#include "reports/whole_write.hpp"

namespace unitcheck {
namespace {

[[gnu::cold]] std::string failure(std::string_view what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

}  // namespace

// Whole pieces, written only while the descriptor is still the report's.
class Logfile::Buffer final : public std::streambuf {
  public:
    explicit Buffer(const Held& held) noexcept : held_(held), whole_(held.fd) {}
    Failure failure() const noexcept {
        if (lost_) return Failure{Failure::lost};
        return whole_.error() == 0 ? Failure{} : Failure{Failure::error, whole_.error()};
    }

  protected:
    // Once lost, text is dropped but reported as taken, so the stream sees no error here; sync and
    // failure() tell of the loss.
    int_type overflow(int_type c) override {
        if (lost_ || traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        return whole_.sputc(traits_type::to_char_type(c));
    }
    std::streamsize xsputn(const char* text, std::streamsize size) override {
        return lost_ ? size : whole_.sputn(text, size);
    }
    int sync() override {
        // The descriptor is checked just before each flush, and a loss is final: lost_ is not
        // cleared even if the same file comes back under that number.
        lost_ = lost_ || !held_.intact();
        return lost_ ? -1 : whole_.pubsync();
    }

  private:
    const Held& held_;
    WholeWriteBuffer whole_;
    bool lost_ = false;
};

Logfile::Logfile(std::string path, std::unique_ptr<ReportFile> file)
    : path_(std::move(path)),
      file_(std::move(file)),
      buffer_(std::make_unique<Buffer>(file_->report)) {}

// A move leaves `other` with a null file_, which the destructor tests for; the ReportFile keeps
// its heap address, so Buffer's reference stays good.
Logfile::Logfile(Logfile&& other) noexcept = default;

Logfile::~Logfile() {
    if (file_) abandon(*file_);
}

std::expected<Logfile, std::string> Logfile::create(const std::string& path,
                                                    std::string_view program) {
    const std::string prefix =
        std::string(program) + ": could not write the report to " + path + ": ";
    const auto target = follow_links(path);
    if (!target)
        return std::unexpected(failure("could not follow the links of", path, target.error()));
    if (target->descriptor) {
        // A copy is taken so that closing the report leaves the process's own descriptor open.
        const int fd = fcntl(*target->descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (fd < 0) return std::unexpected(failure("could not open", path, errno));
        return Logfile(path, in_place(fd, prefix));
    }
    struct stat seen {};
    if (stat(path.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) {
        if (S_ISDIR(seen.st_mode))
            return std::unexpected(failure("could not write the report to", path, EISDIR));
        const int fd = open_in_place(path, seen);
        if (fd < 0) return std::unexpected(failure("could not open", path, errno));
        // The path may have changed between stat and open, so the opened file itself is asked for
        // its type.
        struct stat opened {};
        if (fstat(fd, &opened) == 0 && !S_ISREG(opened.st_mode))
            return Logfile(path, in_place(fd, prefix));
        ::close(fd);  // a regular file took its place meanwhile: that is replaced as usual
    }
    // The new file goes beside the end of the links, so the links themselves survive; messages
    // show the path as given.
    auto file = new_file(target->path, path, prefix);
    if (!file) return std::unexpected(std::move(file.error()));
    return Logfile(path, std::move(*file));
}

std::streambuf* Logfile::buffer() const noexcept {
    return buffer_.get();
}

int Logfile::fd() const noexcept {
    return file_->report.fd;
}

std::expected<void, std::string> Logfile::commit() {
    // The result can be ignored, since failure() gives the reason, with a loss ahead of a write
    // error.
    buffer_->pubsync();
    Failure failed = buffer_->failure();
    if (failed.kind == Failure::none) failed = put_in_place(*file_);
    // put_in_place has already closed a file that replaces another. The number becomes -1 before
    // the result is known, so abandon cannot close it a second time.
    if (failed.kind == Failure::none && !file_->replaces &&
        ::close(std::exchange(file_->report.fd, -1)) != 0)
        failed = Failure{Failure::error, errno};
    if (failed.kind == Failure::none) return {};
    abandon(*file_);
    return std::unexpected("could not write the report to " + path_ + ": " + reason(failed));
}

}  // namespace unitcheck
