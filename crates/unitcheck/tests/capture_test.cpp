/*
 * Checks that while a StreamCapture lives, a thread's writes to the three standard streams go to
 * the string its ThreadSink names, and without one to the buffers the streams had before. The
 * fixture installs its own string buffers first, so a StreamCapture has to begin and end within
 * the test body, before TearDown puts the original buffers back.
 */
#include "running/capture.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace unitcheck {
namespace {

// Points the three streams at string buffers for the test's lifetime.
class StreamsToStrings : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_[0] = std::cout.rdbuf(&out_);
        saved_[1] = std::cerr.rdbuf(&err_);
        saved_[2] = std::clog.rdbuf(&log_);
    }
    void TearDown() override {
        // Done before the string buffers are destroyed with the fixture, or the streams would
        // point at dead objects.
        std::cout.rdbuf(saved_[0]);
        std::cerr.rdbuf(saved_[1]);
        std::clog.rdbuf(saved_[2]);
    }
    std::stringbuf out_, err_, log_;
    std::streambuf* saved_[3] = {};
};

TEST_F(StreamsToStrings, EachThreadsWritesGoToItsOwnSink) {
    std::string first, second;
    {
        const StreamCapture capture;
        const auto write = [](std::string* sink, char tag) {
            const ThreadSink own(sink);
            for (int i = 0; i < 200; ++i) {
                std::cout << tag << i << ' ';
                std::cerr << "e" << tag;
                // Unformatted writes and a flush in the middle must reach the same sink, in order.
                std::clog.put('l').write("og", 2) << std::flush;
            }
            std::cout << std::endl;
        };
        std::thread a(write, &first, 'a');
        std::thread b(write, &second, 'b');
        a.join();
        b.join();
    }
    std::string expected_first, expected_second;
    for (int i = 0; i < 200; ++i) {
        // Round 0 of the first thread gives "a0 ealog": three streams, one sink, in the order
        // written.
        expected_first.append(1, 'a').append(std::to_string(i)).append(" ealog");
        expected_second.append(1, 'b').append(std::to_string(i)).append(" eblog");
    }
    EXPECT_EQ(first, expected_first + '\n');
    EXPECT_EQ(second, expected_second + '\n');
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "");
    EXPECT_EQ(log_.str(), "");
}

TEST_F(StreamsToStrings, WithoutASinkWritesGoStraightThrough) {
    {
        const StreamCapture capture;
        EXPECT_NE(std::cout.rdbuf(), &out_);
        std::cout << "out " << 1 << '\n';
        std::cerr << "err\n";
        std::clog << "log\n";
        std::thread([] {
            // A null sink has to act like having none.
            const ThreadSink none(nullptr);
            std::cout << "thread\n";
        }).join();
    }
    EXPECT_EQ(std::cout.rdbuf(), &out_);
    EXPECT_EQ(std::cerr.rdbuf(), &err_);
    EXPECT_EQ(std::clog.rdbuf(), &log_);
    EXPECT_EQ(out_.str(), "out 1\nthread\n");
    EXPECT_EQ(err_.str(), "err\n");
    EXPECT_EQ(log_.str(), "log\n");
}

TEST_F(StreamsToStrings, ASinkEndsWithItsScope) {
    std::string held;
    {
        const StreamCapture capture;
        {
            const ThreadSink sink(&held);
            std::cout << "held";
        }
        std::cout << "through";
    }
    EXPECT_EQ(held, "held");
    EXPECT_EQ(out_.str(), "through");
}

}  // namespace
}  // namespace unitcheck
