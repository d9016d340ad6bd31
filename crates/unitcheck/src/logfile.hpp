#pragma once

// --logfile: the report written whole. It goes to a new file in PATH's directory, which takes
// PATH's place by rename only once the report is complete, so that a reader of PATH never sees
// half a report and stray output cannot end up inside it.

#include <cstddef>
#include <expected>
#include <memory>
#include <streambuf>
#include <string>

namespace unitcheck {

class Logfile {
  public:
    // Creates the new file (mode 0600 until committed). The error is a one-line message.
    static std::expected<Logfile, std::string> create(const std::string& path);

    Logfile(Logfile&&) noexcept;
    Logfile& operator=(Logfile&&) = delete;
    ~Logfile();  // removes the new file unless committed

    // Where the report is written; stays valid while the Logfile lives.
    std::streambuf* buffer() const noexcept;

    // What a run that ends at once needs to finish the file from a signal handler: the new
    // file's descriptor, its mode when committed, and the two paths for rename(2).
    struct Handles {
        int fd;
        unsigned mode;
        const char* temporary;
        const char* path;
    };
    Handles handles() const;

    // Flushes, gives the file the mode a new PATH would get (that of the PATH it replaces, else
    // 0666 less the umask) and renames it to PATH.
    std::expected<void, std::string> commit();

  private:
    class FileBuffer;
    Logfile(std::string path, std::string temporary, int fd);

    std::string path_;
    std::string temporary_;
    std::unique_ptr<FileBuffer> buffer_;
    bool committed_ = false;
};

}  // namespace unitcheck
