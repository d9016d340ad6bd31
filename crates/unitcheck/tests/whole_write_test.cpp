#include "whole_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <ostream>
#include <string>

namespace unitcheck {
namespace {

// What is in the pipe's read end now, without waiting.
std::string drain(int fd) {
    std::string text;
    std::array<char, 4096> buffer{};
    for (ssize_t got; (got = read(fd, buffer.data(), buffer.size())) > 0;)
        text.append(buffer.data(), std::size_t(got));
    return text;
}

TEST(WholeWrite, AFlushWritesAllHeldSinceTheLastAndNothingBefore) {
    std::array<int, 2> ends{};
    ASSERT_EQ(pipe2(ends.data(), O_NONBLOCK | O_CLOEXEC), 0);
    WholeWriteBuffer buffer(ends[1]);
    std::ostream out(&buffer);
    out << "event " << 1 << '\n';
    EXPECT_EQ(drain(ends[0]), "");
    out.flush();
    EXPECT_EQ(drain(ends[0]), "event 1\n");
    out << "short\n" << std::flush;
    EXPECT_EQ(drain(ends[0]), "short\n");
    EXPECT_TRUE(out.good());
    close(ends[0]);
    close(ends[1]);
}

TEST(WholeWrite, AFailedWriteFailsTheFlush) {
    const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(write_all(fd, std::string_view()));
    EXPECT_FALSE(write_all(fd, std::string_view("x")));
    WholeWriteBuffer buffer(fd);
    std::ostream out(&buffer);
    out << std::string(100'000, 'x');  // more than the buffer keeps between writes
    EXPECT_TRUE(out.good());
    out.flush();
    EXPECT_FALSE(out.good());
    close(fd);
}

}  // namespace
}  // namespace unitcheck
