// unitcheck-logfile-fixture: checks that change the process under the report's feet (the
// working directory, the umask, the file size and descriptor limits, descriptors they do not
// own), and one that waits to be interrupted. UNITCHECK_FIXTURE_DIR names a directory they
// may use; the end-to-end tests of --logfile run it as a subprocess.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <unitcheck/unitcheck.hpp>

namespace {

std::string fixture_dir() {
    const char* dir = std::getenv("UNITCHECK_FIXTURE_DIR");
    if (dir == nullptr) throw std::runtime_error("UNITCHECK_FIXTURE_DIR is not set");
    return dir;
}

void write_text(int fd, std::string_view text) {
    if (write(fd, text.data(), text.size()) < 0) {
        // a closed standard stream is what the caller wants to try
    }
}

void returns() {}

void prints() {
    std::cout << "held back by a passing check\n";
}

void changes_directory() {
    unitcheck::expect_eq(chdir(fixture_dir().c_str()), 0);
}

void closes_the_umask() {
    umask(0777);
}

// The soft limit of UNITCHECK_FIXTURE_FSIZE bytes (64 unless set).
void limits_file_size() {
    const char* size = std::getenv("UNITCHECK_FIXTURE_FSIZE");
    rlimit limit{};
    unitcheck::expect_eq(getrlimit(RLIMIT_FSIZE, &limit), 0);
    limit.rlim_cur = size != nullptr ? rlim_t(std::atol(size)) : 64;
    unitcheck::expect_eq(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

void limits_descriptors() {
    rlimit limit{};
    unitcheck::expect_eq(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = 3;
    unitcheck::expect_eq(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

void limits_descriptors_then_aborts() {
    limits_descriptors();
    std::abort();
}

// Closes what it does not own, as a careless daemon-style helper would, and opens a file of
// its own, which takes the lowest number freed. It stays open, as a leaked one would.
void closes_descriptors() {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    const int fd = open((fixture_dir() + "/opened").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    unitcheck::expect_eq(fd >= 0, true);
    write_text(fd, "the check's own line\n");
}

void writes_around() {
    write_text(STDOUT_FILENO, "stray output on descriptor 1\n");
    write_text(STDERR_FILENO, "stray output on descriptor 2\n");
}

// The names in UNITCHECK_FIXTURE_DIR, a line each, straight to standard output.
void lists_directory() {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(fixture_dir()))
        names += entry.path().filename().string() + "\n";
    write_text(STDOUT_FILENO, names);
}

void aborts() {
    std::abort();
}

// Makes UNITCHECK_FIXTURE_DIR/ready, then waits up to 30 s to be interrupted.
void waits() {
    const int fd = open((fixture_dir() + "/ready").c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(30));
}

// In list order, so that with one thread the process is changed before the checks after it.
// UNITCHECK_FIXTURE_DIR names a directory that the checks may use.
const unitcheck::Check checks[] = {
    unitcheck::check("process::chdir", &changes_directory),
    unitcheck::check("process::umask", &closes_the_umask),
    unitcheck::check("process::file_size", &limits_file_size),
    unitcheck::check("process::closes_descriptors", &closes_descriptors),
    unitcheck::check("process::writes_around", &writes_around),
    unitcheck::check("process::waits", &waits),
    unitcheck::check("process::lists_directory", &lists_directory),
    unitcheck::check("pass::returns", &returns),
    unitcheck::check("pass::prints", &prints),
    unitcheck::check("crash::abort", &aborts),
    // Last, for a sanitizer's runtime that cannot start a thread once without descriptors.
    unitcheck::check("process::descriptor_limit", &limits_descriptors),
    unitcheck::check("crash::without_descriptors", &limits_descriptors_then_aborts),
};

}  // namespace

int main(int argc, char** argv) {
    return unitcheck::run(checks, argc, argv);
}
