#pragma once

// The report's file, made ready before any check runs so that a signal handler can finish it:
// finishing takes no lock, allocates nothing and opens no descriptor (a check may have lowered
// RLIMIT_NOFILE). A new file that replaces a name is made in a directory held open from the
// start, so a check's chdir changes nothing, and has no name until it takes the report's where
// the file system allows (O_TMPFILE): then nothing is left behind however the process ends,
// SIGKILL included. Elsewhere its name is the report's (cut to fit) and six random characters.

#include <limits.h>
#include <sys/types.h>

#include <array>
#include <expected>
#include <memory>
#include <string>

namespace unitcheck {

// A descriptor and the file it was opened on, to tell when a check has closed it or opened
// another file under its number.
struct Held {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    bool intact() const noexcept;  // async-signal-safe
};

struct ReportFile {
    Held report;             // where the report is written
    bool replaces = false;   // a new file that takes a name's place; else written in place
    bool named = false;      // the new file has a name (`temporary`) that must not be left
    bool finished = false;   // put in place
    Held directory;          // the new file's
    mode_t new_mode = 0666;  // of a file that replaces none: 0666 less the umask at the start
    std::array<char, 32> proc_link{};            // /proc/self/fd/N of a nameless new file
    std::array<char, NAME_MAX + 1> name{};       // the report's, in `directory`
    std::array<char, NAME_MAX + 1> temporary{};  // the new file's, when it has one
    std::string temporary_path;  // a named new file's, absolute: for a lost `directory`
    std::string failure_prefix;  // "PROGRAM: could not write the report to PATH: "
};

// Why a failure happened, for its message: `error` is an errno unless `lost` or `owner` says.
struct Failure {
    enum Kind { none, lost, owner, error } kind = none;
    int error_number = 0;
};
// The reason of a failure in words; async-signal-safe.
const char* reason(Failure failure) noexcept;

// The file written in place through `fd` (a device, a FIFO, a socket, a descriptor).
std::unique_ptr<ReportFile> in_place(int fd, std::string failure_prefix);

// A new file beside `target`, which it replaces when put in place, owned as `target` is; the
// message (naming `shown`, the path as given) when it cannot be made or keep that owner.
std::expected<std::unique_ptr<ReportFile>, std::string> new_file(const std::string& target,
                                                                 const std::string& shown,
                                                                 std::string failure_prefix);

// Async-signal-safe from here on.

// The descriptor to write the report to; -1 once a check has closed it or taken its number.
int report_descriptor(const ReportFile& file) noexcept;

// A new file takes its name, with the owner, group and mode of the file it replaces (that of
// a new file when there is none), and its descriptor is closed (a failing close fails it); in
// place, only whether the descriptor is still the report's.
Failure put_in_place(ReportFile& file) noexcept;

// Removes the new file unless put in place, and closes the descriptors that are still ours.
void abandon(ReportFile& file) noexcept;

// For a run that ends at once: puts the file in place, unless a write of its report failed with
// `write_error` (errno, 0 for none) or it may have been cut by RLIMIT_FSIZE; else abandons it and
// writes the failure's line to `err`. Whether it was.
bool commit_report_file(ReportFile& file, int write_error, int err) noexcept;

}  // namespace unitcheck
