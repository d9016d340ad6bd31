/*
 * Checks through an ostream that output stays in the buffer until a flush, and that a failed write
 * shows in the stream's state.
 */
#include "reports/whole_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "pipe.hpp"

namespace unitcheck {
namespace {

TEST(WholeWrite, AFlushWritesAllHeldSinceTheLastAndNothingBefore) {
    testing::Pipe pipe;
    WholeWriteBuffer buffer(pipe.write_end());
    std::ostream out(&buffer);
    out << "event " << 1 << '\n';
    EXPECT_EQ(pipe.read_all(), "");
    out.flush();
    EXPECT_EQ(pipe.read_all(), "event 1\n");
    out << "short\n" << std::flush;
    EXPECT_EQ(pipe.read_all(), "short\n");
    EXPECT_TRUE(out.good());
}

TEST(WholeWrite, AFailedWriteFailsTheFlush) {
    // Linux opens this device for writing, but each write of data to it fails with ENOSPC.
    const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // With no bytes to write there is nothing to fail, even here.
    EXPECT_TRUE(write_all(fd, std::string_view()));
    EXPECT_FALSE(write_all(fd, std::string_view("x")));
    WholeWriteBuffer buffer(fd);
    std::ostream out(&buffer);
    out << std::string(100'000, 'x');  // more than the buffer keeps between writes
    // The insertion still reports success; the failure appears only at the flush.
    EXPECT_TRUE(out.good());
    out.flush();
    EXPECT_FALSE(out.good());
    close(fd);
}

}  // namespace
}  // namespace unitcheck
