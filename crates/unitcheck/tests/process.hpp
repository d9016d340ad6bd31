#pragma once

// Running a program as a subprocess (posix_spawn) and collecting its exit status and output.

#include <sys/types.h>

#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace unitcheck::testing {

enum class Stdout { Pipe, DevFull, Closed, BrokenPipe, Terminal };

struct Command {
    std::string program;
    std::vector<std::string> args;
    // Added to the environment, which never carries the caller's UNITCHECK_THREADS, NO_COLOR,
    // TERM or CLICOLOR_FORCE.
    std::vector<std::pair<std::string, std::string>> env = {};
    Stdout stdout_to = Stdout::Pipe;
    bool blocks_signals = false;   // the child starts with SIGUSR1 and SIGTERM blocked
    std::vector<int> closed = {};  // standard input or error, closed in the child
};

struct Finished {
    int status;  // the exit status, or 128 + the signal that ended the program
    std::string out;
    std::string err;
};

// The child starts as a shell starts a program: SIGPIPE at its default, no signal blocked (unless
// `blocks_signals`).
Finished run_command(const Command& command);

// Whether `text` contains `part`, and `text` split into its lines: what most assertions on a
// program's output need.
bool has(const std::string& text, std::string_view part);
std::vector<std::string> lines_of(const std::string& text);

// A user id that no process has (as its real, effective, saved or file-system id), so that a
// process limit under it counts only a test's own processes; another test process picks another.
uid_t unused_uid();

// The processes and threads whose real user id is `uid`: what RLIMIT_NPROC counts.
std::size_t tasks_of(uid_t uid);

// Something a child writes into by path that is not a file: a pipe or a socket it inherits
// (reached as /dev/fd/N), or a FIFO. What arrives is read as it comes, on a thread of its own.
class Stream {
  public:
    static Stream pipe();
    static Stream socket();
    static Stream fifo(const std::string& path);      // made at `path`, which must be free
    static Stream listener(const std::string& path);  // a named socket: the child connects

    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&&) = delete;
    ~Stream();

    const std::string& path() const { return path_; }
    // Once the child has ended: all it wrote, up to the end of the stream or 30 s of silence.
    std::string text();

  private:
    Stream(int read, int write, std::string path, bool listening = false);

    int read_;   // or the listening socket
    int write_;  // held here too, so that the stream cannot end before the child has begun
    std::string path_;
    std::future<std::string> arrived_;
};

}  // namespace unitcheck::testing
