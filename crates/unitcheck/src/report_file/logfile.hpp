#pragma once

// --logfile: the report written whole. PATH's symlinks are followed once, as the run starts. A
// regular file (or none) at their end gets a new file in the same directory, which takes its
// place only once the report is complete, keeping its owner, group and mode, so that a reader
// never sees half a report and stray output cannot end up inside it. Anything else (a device,
// a FIFO, a socket) and any descriptor of the process named through /dev/fd or /proc (/dev/stdout
// among them, whatever it is) is written into in place, one write(2) per report event, and
// never replaced. Nothing a check does to the process (chdir, umask, closing descriptors, file
// size limits) makes the report go elsewhere or leaves a part of it as if it were whole.

#include <expected>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#include "report_file/report_file.hpp"

namespace unitcheck {

class Logfile {
  public:
    // Creates the new file (mode 0600 until committed) or opens PATH's device, FIFO, socket or
    // descriptor. The error is a one-line message that names PATH; `program` begins the line
    // that a run ending at once writes when the file cannot be finished.
    static std::expected<Logfile, std::string> create(const std::string& path,
                                                      std::string_view program);

    Logfile(Logfile&&) noexcept;
    Logfile& operator=(Logfile&&) = delete;
    ~Logfile();  // removes the new file unless committed

    // Where the report is written; stays valid while the Logfile lives. Once a check has closed
    // the descriptor or opened another file under its number, nothing more is written.
    std::streambuf* buffer() const noexcept;
    int fd() const noexcept;

    // What a run that ends at once finishes with commit_report_file; valid while this lives.
    ReportFile& file() noexcept { return *file_; }

    // Flushes and puts the new file in place (or closes the one written in place); the error
    // is a one-line message naming PATH, and the old report, if any, is left as it was.
    std::expected<void, std::string> commit();

  private:
    class Buffer;
    Logfile(std::string path, std::unique_ptr<ReportFile> file);

    std::string path_;  // as given, for messages
    std::unique_ptr<ReportFile> file_;
    std::unique_ptr<Buffer> buffer_;
};

}  // namespace unitcheck
