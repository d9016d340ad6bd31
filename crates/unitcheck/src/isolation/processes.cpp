#include "isolation/processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <expected>
#include <memory>
#include <system_error>
#include <utility>

extern char** environ;

namespace unitcheck {
namespace {

using Clock = std::chrono::steady_clock;

// Where the kernel gives no pidfd to wait on, ended children are looked for this often.
constexpr int reap_tick_ms = 5;

[[noreturn]] void fail(const char* what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

class Fd {
  public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Both ends close on exec and lie above standard error: were this process's standard output
// closed, a write end numbered 1 could not be handed on as the child's (dup2 onto itself keeps
// close-on-exec). Only the read end is non-blocking; the child's writes block as usual.
std::expected<Pipe, int> make_pipe() {
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) return std::unexpected(errno);
    Pipe pipe{Fd(ends[0]), Fd(ends[1])};
    for (Fd* end : {&pipe.read, &pipe.write}) {
        if (end->get() > STDERR_FILENO) continue;
        const int moved = fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return std::unexpected(errno);
        end->reset(moved);
    }
    if (fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(errno);
    return pipe;
}

// The actions to take in the child; `error` holds the errno value of the first that failed.
struct FileActions {
    posix_spawn_file_actions_t actions;
    int error;
    bool ready;
    FileActions() : error(posix_spawn_file_actions_init(&actions)), ready(error == 0) {}
    ~FileActions() {
        if (ready) posix_spawn_file_actions_destroy(&actions);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    void dup2(int from, int to) {
        if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, from, to);
    }
};

// Starts with no signal blocked, whatever the thread that starts it blocks.
struct Attributes {
    posix_spawnattr_t attributes;
    Attributes() {
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    }
    ~Attributes() { posix_spawnattr_destroy(&attributes); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

// A started child. One that is still running when this is destroyed is killed and reaped.
struct Child {
    std::size_t job = 0;
    pid_t pid = -1;
    Fd pidfd;  // readable once the child has ended; empty where the kernel has no pidfds
    Fd output;
    Fd channel;
    Clock::time_point start;
    std::optional<Clock::time_point> deadline;
    Ended ended;

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
};

// Reads what `fd` holds into `text`: one buffer's worth, or with `all` until the pipe is empty.
// Closes `fd` at its end, or on an error that reading again would not mend.
void read_into(Fd& fd, std::string& text, bool all) {
    std::array<char, 65536> buffer;
    while (fd.get() >= 0) {
        const ssize_t got = read(fd.get(), buffer.data(), buffer.size());
        if (got > 0) {
            text.append(buffer.data(), std::size_t(got));
            if (!all) return;
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && errno == EAGAIN) {
            return;
        } else {
            fd.reset();
        }
    }
}

// Starts job `job`. A child that could not be started has no pid, and says why in its ending.
std::unique_ptr<Child> start(std::size_t job, const Spawn& spawn) {
    auto child = std::make_unique<Child>();
    child->job = job;
    const auto not_started = [&](int error) {
        child->ended.how = Ended::How::NotStarted;
        child->ended.code = error;
        return std::move(child);
    };
    std::expected<Pipe, int> channel = make_pipe();
    if (!channel) return not_started(channel.error());
    std::optional<std::expected<Pipe, int>> output;
    if (spawn.capture) {
        output = make_pipe();
        if (!*output) return not_started(output->error());
    }
    // The lowest number above standard error that is not the write end itself, which dup2
    // would leave close-on-exec.
    const int channel_fd =
        channel->write.get() == STDERR_FILENO + 1 ? STDERR_FILENO + 2 : STDERR_FILENO + 1;
    FileActions files;
    if (output) {
        files.dup2((*output)->write.get(), STDOUT_FILENO);
        files.dup2((*output)->write.get(), STDERR_FILENO);
    }
    files.dup2(channel->write.get(), channel_fd);
    if (files.error != 0) return not_started(files.error);
    const Attributes attributes;
    std::vector<std::string> args = spawn.arguments(job, channel_fd);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    child->start = Clock::now();
    if (spawn.timeout) child->deadline = child->start + *spawn.timeout;
    const int error = spawn.spawner(&child->pid, spawn.program.c_str(), &files.actions,
                                    &attributes.attributes, argv.data(), environ);
    if (error != 0) {
        child->pid = -1;
        return not_started(error);
    }
    // Through syscall(2): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
    child->pidfd = Fd(int(syscall(SYS_pidfd_open, child->pid, 0)));
    child->channel = std::move(channel->read);
    if (output) child->output = std::move((*output)->read);
    return child;  // this process's write ends close here, so the child's exit reads as EOF
}

// Reaps the child when it has ended (or, with `block`, once it ends); tells whether it did.
bool reap(Child& child, bool block) {
    int status = 0;
    pid_t got = 0;
    do {
        got = waitpid(child.pid, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    if (got < 0) fail("waitpid", errno);
    child.pid = -1;
    if (WIFSIGNALED(status)) {
        child.ended.how = Ended::How::Signalled;
        child.ended.code = WTERMSIG(status);
    } else {
        child.ended.how = Ended::How::Exited;
        child.ended.code = WEXITSTATUS(status);
    }
    return true;
}

// Tells whether the child is over: reaped of its own accord, or killed at its deadline. An
// ended child's pipes are read empty and closed; a descendant that still holds them open does
// not keep the child running.
bool over(Child& child) {
    if (!reap(child, false)) {
        if (!child.deadline || Clock::now() < *child.deadline) return false;
        kill(child.pid, SIGKILL);
        reap(child, true);
        child.ended.how = Ended::How::TimedOut;
        child.ended.code = 0;
    }
    child.ended.seconds = std::chrono::duration<double>(Clock::now() - child.start).count();
    read_into(child.output, child.ended.output, true);
    read_into(child.channel, child.ended.channel, true);
    child.output.reset();
    child.channel.reset();
    return true;
}

// Waits until a child writes, ends or reaches its deadline, and reads what was written.
void wait_for_news(const std::vector<std::unique_ptr<Child>>& running) {
    std::vector<pollfd> fds;
    std::vector<std::pair<Fd*, std::string*>> readers;
    int timeout_ms = -1;
    const auto now = Clock::now();
    for (const auto& child : running) {
        for (auto [fd, text] : {std::pair{&child->output, &child->ended.output},
                                std::pair{&child->channel, &child->ended.channel}}) {
            if (fd->get() < 0) continue;
            fds.push_back({fd->get(), POLLIN, 0});
            readers.emplace_back(fd, text);
        }
        if (child->pidfd.get() >= 0)
            fds.push_back({child->pidfd.get(), POLLIN, 0});
        else
            timeout_ms = timeout_ms < 0 ? reap_tick_ms : std::min(timeout_ms, reap_tick_ms);
        if (child->deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*child->deadline - now).count();
            const int ms = int(std::clamp<decltype(left)>(left, 0, 60'000));
            timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
        }
    }
    if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
        if (errno == EINTR) return;
        fail("poll", errno);
    }
    for (std::size_t i = 0; i < readers.size(); ++i)
        if (fds[i].revents != 0) read_into(*readers[i].first, *readers[i].second, false);
}

}  // namespace

void run_processes(std::size_t count, std::size_t limit, const Spawn& spawn,
                   const std::function<void(std::size_t, Ended&&)>& finished,
                   const std::function<void(std::size_t)>& started) {
    limit = std::max<std::size_t>(limit, 1);
    std::vector<std::unique_ptr<Child>> running;
    std::size_t next = 0;
    // Set when a child could not be made for want of resources: no try until one ends.
    bool short_of_them = false;
    StartRetry retry(spawn.patience);
    while (next < count || !running.empty()) {
        while (next < count && running.size() < limit && !short_of_them) {
            std::unique_ptr<Child> child = start(next, spawn);
            if (child->pid < 0 && short_of_resources(child->ended.code)) {
                if (!running.empty()) {
                    short_of_them = true;
                    break;
                }
                if (retry.pause_before_retry()) continue;
            }
            if (child->pid >= 0) retry.started();
            ++next;
            if (child->pid < 0) {
                finished(child->job, std::move(child->ended));
                continue;
            }
            if (started) started(child->job);
            running.push_back(std::move(child));
        }
        if (running.empty()) continue;
        wait_for_news(running);
        for (std::size_t i = 0; i < running.size();) {
            if (!over(*running[i])) {
                ++i;
                continue;
            }
            const std::unique_ptr<Child> done = std::move(running[i]);
            running.erase(running.begin() + std::ptrdiff_t(i));
            short_of_them = false;
            finished(done->job, std::move(done->ended));
        }
    }
}

}  // namespace unitcheck
