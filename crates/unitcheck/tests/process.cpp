/*
 * Starts a program with posix_spawn under a chosen standard output, environment and signal state,
 * collects both of its output streams, and turns its ending into one number. run_command does its
 * work in a fixed order: prepare descriptors, spawn, close the parent's write ends, drain, and
 * then reap. A Stream works the other way round: its constructor starts a reader thread at once,
 * and text() or the destructor waits for that thread. Two further helpers scan /proc for user ids,
 * to find a free one and to count the tasks under one.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

extern char** environ;

namespace unitcheck::testing {
namespace {

// Reads errno at the moment it throws, so it has to follow the failing call with nothing in
// between that could change errno.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// An end of -1 is already closed. That lets run_command close ends early while the destructor
// closes just what is left; closing a number twice could hit an unrelated descriptor that has
// since been given the same number.
struct Pipe {
    std::array<int, 2> ends{-1, -1};
    Pipe() {
        // Close-on-exec keeps these descriptors out of the child. The copies that dup2 makes there
        // lack the flag, so the child holds the pipe only through its standard descriptors.
        if (pipe2(ends.data(), O_CLOEXEC) != 0) fail("pipe2");
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void close_read() {
        if (ends[0] >= 0) close(ends[0]);
        ends[0] = -1;
    }
    void close_write() {
        if (ends[1] >= 0) close(ends[1]);
        ends[1] = -1;
    }
};

// Turns `pipe` into a terminal: the master to read from, the slave for the child's stdout.
void make_terminal(Pipe& pipe) {
    // Both numbers are about to be overwritten, so the pipe's descriptors are closed first or they
    // would leak.
    pipe.close_read();
    pipe.close_write();
    pipe.ends[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave cannot be opened until the master has been granted and unlocked, so this comes
    // before the open below.
    if (pipe.ends[0] < 0 || grantpt(pipe.ends[0]) != 0 || unlockpt(pipe.ends[0]) != 0)
        fail("posix_openpt");
    std::array<char, 128> name{};
    if (ptsname_r(pipe.ends[0], name.data(), name.size()) != 0) fail("ptsname_r");
    pipe.ends[1] = open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pipe.ends[1] < 0) fail("open terminal");
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

// Reads both pipes to their end together, so that neither can fill up and block the child. A
// descriptor of -1 is left out.
void drain(int out, int err, std::string& out_text, std::string& err_text) {
    std::array<char, 65536> buffer{};
    // poll skips entries whose descriptor is negative, so setting one to -1 retires that stream
    // while the other is still read.
    std::array<pollfd, 2> fds{pollfd{out, POLLIN, 0}, pollfd{err, POLLIN, 0}};
    std::array<std::string*, 2> texts{&out_text, &err_text};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // poll also reports hang-ups and errors, which were not asked for in the events.
            // Testing for any event means the read below runs then too and finds the end, instead
            // of poll returning at once for ever.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = read(fds[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                texts[i]->append(buffer.data(), std::size_t(got));
            } else if (got == 0 || errno != EINTR) {
                // A read error counts as the end as well: on Linux a terminal's master fails with
                // EIO, rather than returning 0, once the slave has no holder left.
                fds[i].fd = -1;
            }
        }
    }
}

struct Attributes {
    posix_spawnattr_t attributes;
    explicit Attributes(bool blocks_signals) {
        posix_spawnattr_init(&attributes);
        sigset_t set;
        sigemptyset(&set);
        if (blocks_signals) {
            sigaddset(&set, SIGUSR1);
            sigaddset(&set, SIGTERM);
        }
        // This mask replaces the inherited one entirely, so signals blocked in the calling thread
        // do not stay blocked in the child.
        posix_spawnattr_setsigmask(&attributes, &set);
        sigemptyset(&set);
        // An ignored signal stays ignored across exec, so SIGPIPE is reset explicitly in case the
        // caller ignores it.
        sigaddset(&set, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &set);
        // posix_spawn disregards the mask and the default set unless their flags are given.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~Attributes() { posix_spawnattr_destroy(&attributes); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

// The user ids of every task on the system: each process's and each of its threads' real,
// effective, saved and file-system ids, or only the real ones with `real_only`.
std::multiset<uid_t> task_uids(bool real_only) {
    std::multiset<uid_t> uids;
    std::error_code ignored;
    // With an error code, a directory that cannot be opened gives an empty range instead of an
    // exception. That covers entries without a task directory, such as /proc/meminfo, and
    // processes that exit during the scan.
    for (const auto& process : std::filesystem::directory_iterator("/proc", ignored)) {
        for (const auto& task :
             std::filesystem::directory_iterator(process.path() / "task", ignored)) {
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);) {
                if (!line.starts_with("Uid:")) continue;
                // The real id comes first on the line: "Uid: 1000 0 0 0" adds 1000 and three
                // zeros, or just 1000 with `real_only`.
                std::istringstream fields(line.substr(4));
                for (uid_t uid = 0; fields >> uid;) {
                    uids.insert(uid);
                    if (real_only) break;
                }
            }
        }
    }
    return uids;
}

}  // namespace

uid_t unused_uid() {
    static std::atomic<uid_t> tried{0};
    const std::multiset<uid_t> used = task_uids(false);
    // Far above the ids of real users; the process id keeps concurrent test processes apart.
    const uid_t base = 3'000'000 + uid_t(getpid()) % 1'000'000 * 64;
    for (int i = 0; i < 64; ++i) {
        // The counter outlives the call, so successive calls give different ids even if nothing
        // runs under the earlier ones yet. It wraps within the block after 64 tries.
        const uid_t uid = base + tried++ % 64;
        if (!used.contains(uid)) return uid;
    }
    throw std::runtime_error("no unused user id near " + std::to_string(base));
}

std::size_t tasks_of(uid_t uid) {
    return task_uids(true).count(uid);
}

Finished run_command(const Command& command) {
    Pipe out;
    Pipe err;
    FileActions files;
    // This must precede the file actions, which record the descriptor's number as it is when they
    // are added.
    if (command.stdout_to == Stdout::Terminal) make_terminal(out);
    switch (command.stdout_to) {
        case Stdout::Pipe:
        case Stdout::BrokenPipe:
        case Stdout::Terminal:
            posix_spawn_file_actions_adddup2(&files.actions, out.ends[1], STDOUT_FILENO);
            break;
        case Stdout::DevFull:
            posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/full", O_WRONLY,
                                             0);
            break;
        case Stdout::Closed:
            posix_spawn_file_actions_addclose(&files.actions, STDOUT_FILENO);
            break;
    }
    posix_spawn_file_actions_adddup2(&files.actions, err.ends[1], STDERR_FILENO);
    // File actions run in the order they were added, so these closes also undo a standard error
    // set up just above.
    for (const int fd : command.closed) posix_spawn_file_actions_addclose(&files.actions, fd);
    // With no reader left, the child's writes to standard output fail with EPIPE.
    if (command.stdout_to == Stdout::BrokenPipe) out.close_read();

    // The caller's thread count and colour conventions would change what the child reports, and
    // a variable the command sets must replace the caller's (getenv finds the first).
    const auto dropped = [&](std::string_view entry) {
        for (const std::string_view name :
             {"UNITCHECK_THREADS=", "NO_COLOR=", "TERM=", "CLICOLOR_FORCE="})
            if (entry.starts_with(name)) return true;
        // The '=' check compares whole names: a command that sets PATH drops "PATH=..." but keeps
        // "PATHS=...".
        for (const auto& [name, value] : command.env)
            if (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=')
                return true;
        return false;
    };
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!dropped(*entry)) env_text.emplace_back(*entry);
    for (const auto& [name, value] : command.env) env_text.push_back(name + '=' + value);
    std::vector<char*> envp;
    // Pointers are taken only once `env_text` is complete, because growing the vector would move
    // its strings and leave them dangling. `arg_text` below follows the same rule.
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_text{command.program};
    arg_text.insert(arg_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (std::string& arg : arg_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const Attributes attributes(command.blocks_signals);
    const int spawned = posix_spawn(&pid, command.program.c_str(), &files.actions,
                                    &attributes.attributes, argv.data(), envp.data());
    // posix_spawn returns its error number rather than setting errno, where fail looks for it.
    if (spawned != 0) {
        errno = spawned;
        fail("posix_spawn");
    }
    // While the parent holds a write end, the pipes never reach their end and drain would not
    // return.
    out.close_write();
    err.close_write();
    Finished finished{0, {}, {}};
    // Draining comes before waitpid, since a child blocked on a full pipe would never exit. After
    // BrokenPipe the first descriptor is -1 and just standard error is read.
    drain(out.ends[0], err.ends[0], finished.out, finished.err);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) fail("waitpid");
    // A program killed by SIGKILL, signal 9, gives 137, as in a shell.
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return finished;
}

Stream::Stream(int read, int write, std::string path, bool listening)
    : read_(read),
      write_(write),
      path_(std::move(path)),
      arrived_(std::async(std::launch::async, [read, listening] {
          // The thread works on its own copy of the descriptor number and never touches the
          // Stream, so the object can be moved while it runs.
          std::string text;
          pollfd ready{read, POLLIN, 0};
          if (listening) {
              if (poll(&ready, 1, 30'000) <= 0) return text;
              ready.fd = accept4(read, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          }
          std::array<char, 65536> buffer{};
          // The limit applies to each wait, not to the whole stream, so a slow writer that keeps
          // sending is read to its end. A failed accept leaves -1 and skips the loop.
          while (ready.fd >= 0 && poll(&ready, 1, 30'000) > 0) {
              const ssize_t got = ::read(ready.fd, buffer.data(), buffer.size());
              if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
              if (got > 0) text.append(buffer.data(), std::size_t(got));
          }
          // Only an accepted connection is closed here; `read` belongs to the Stream, whose
          // destructor closes it.
          if (ready.fd != read && ready.fd >= 0) close(ready.fd);
          return text;
      })) {}

// The source keeps -1 twice and an invalid future, so its destructor has nothing to close or wait
// for.
Stream::Stream(Stream&& other) noexcept
    : read_(std::exchange(other.read_, -1)),
      write_(std::exchange(other.write_, -1)),
      path_(std::move(other.path_)),
      arrived_(std::move(other.arrived_)) {}

// The order matters: closing the write end lets the reader see the end, and the read end has to
// stay open until the thread has finished with it.
Stream::~Stream() {
    if (write_ >= 0) close(write_);
    if (arrived_.valid()) arrived_.wait();
    if (read_ >= 0) close(read_);
}

Stream Stream::pipe() {
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
    if (fcntl(ends[1], F_SETFD, 0) != 0) fail("fcntl");  // the child inherits the write end
    return Stream(ends[0], ends[1], "/dev/fd/" + std::to_string(ends[1]));
}

Stream Stream::socket() {
    std::array<int, 2> ends{};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) fail("socketpair");
    // Only the reader's end becomes non-blocking. Clearing the descriptor flags on the other lets
    // the child inherit it under the same number, which the path names.
    if (fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0 || fcntl(ends[1], F_SETFD, 0) != 0) fail("fcntl");
    return Stream(ends[0], ends[1], "/dev/fd/" + std::to_string(ends[1]));
}

Stream Stream::listener(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0)
        fail("listen");
    return Stream(fd, -1, path, true);
}

Stream Stream::fifo(const std::string& path) {
    if (mkfifo(path.c_str(), 0600) != 0) fail("mkfifo");
    // The read end is opened first, because a non-blocking open for writing fails with ENXIO while
    // a FIFO has no reader.
    const int read = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int write = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (read < 0 || write < 0) fail("open");
    return Stream(read, write, path);
}

// Can be called once, as get() empties the future. Closing the write end held here leaves the
// child's copies as the only thing keeping the stream open.
std::string Stream::text() {
    if (write_ >= 0) close(std::exchange(write_, -1));
    return arrived_.get();
}

bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace unitcheck::testing
