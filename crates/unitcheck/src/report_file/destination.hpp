#pragma once

// Where --logfile's PATH leads, worked out once as the run starts: the symbolic links of its
// last part followed as open(2) follows them (40 at most), to a name or to one of this
// process's own descriptors; and what is not a regular file opened to be written in place.

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string>

namespace unitcheck {

struct Destination {
    std::string path;               // the name at the end of the links, perhaps of nothing yet
    std::optional<int> descriptor;  // set when that is /dev/fd/N, /proc/PID[/task/TID]/fd/N
};

// PATH's links followed; the errno (ELOOP past 40 links) when they cannot be.
std::expected<Destination, int> follow_links(std::string path);

// Opens the device, FIFO or named socket at `path` (seen as `seen`) for writing, connecting to
// a socket of whichever type it listens with; -1 with errno when it cannot.
int open_in_place(const std::string& path, const struct stat& seen);

// `fd`, moved above standard error (closing `fd`): were standard output or error closed, a
// check's output would otherwise go into the report. -1 with errno when that fails.
int above_stderr(int fd);

}  // namespace unitcheck
