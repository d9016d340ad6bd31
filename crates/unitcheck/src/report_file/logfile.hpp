#pragma once

// --logfile: the report written whole. PATH's symlinks are followed. A regular file (or none)
// at their end gets a new file beside it, which takes its place by rename only once the report
// is complete, so that a reader never sees half a report and stray output cannot end up inside
// it. Anything else (a device, a FIFO, a socket) and any descriptor of the process named through
// /dev/fd or /proc/self/fd (/dev/stdout among them, whatever it is) is written into in place,
// one write(2) per report event, and never replaced.

#include <expected>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>

#include "reports/whole_write.hpp"

namespace unitcheck {

class Logfile {
  public:
    // Creates the new file (mode 0600 until committed) or opens PATH's device, FIFO, socket or
    // descriptor.
    // The error is a one-line message that names PATH.
    static std::expected<Logfile, std::string> create(const std::string& path);

    Logfile(Logfile&&) noexcept;
    Logfile& operator=(Logfile&&) = delete;
    ~Logfile();  // removes the new file unless committed

    // Where the report is written; stays valid while the Logfile lives.
    std::streambuf* buffer() const noexcept;
    int fd() const noexcept { return fd_; }

    // What a run that ends at once needs to finish the new file from a signal handler: its
    // descriptor, its mode when committed, and the two paths for rename(2). None when the
    // report is written in place.
    struct Handles {
        int fd;
        unsigned mode;
        const char* temporary;
        const char* path;
    };
    std::optional<Handles> handles() const;

    // Flushes; a new file then gets the mode a new file there would get (that of the file it
    // replaces, else 0666 less the umask) and is renamed over what PATH leads to.
    std::expected<void, std::string> commit();

  private:
    Logfile(std::string path, std::string target, std::string temporary, int fd);

    std::string path_;       // as given, for messages
    std::string target_;     // what the new file replaces; empty when written in place
    std::string temporary_;  // the new file
    int fd_;
    std::unique_ptr<WholeWriteBuffer> buffer_;
    bool committed_ = false;
};

}  // namespace unitcheck
