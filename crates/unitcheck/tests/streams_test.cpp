// A check that changes the standard streams and leaves them so costs no later check its
// held-back output.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"
#include "wellformed.hpp"

namespace unitcheck::testing {
namespace {

const std::string fixture = UNITCHECK_STREAMS_FIXTURE;

TEST(Streams, ALaterChecksOutputIsHeldBackWhateverAnEarlierDidToTheStreams) {
    // Each changer gets a process of its own, so the damage done by one cannot hide or cause that
    // of another.
    for (const std::string changer :
         {"change::replaces_cout_buffer", "change::redirects_into_a_local", "change::unsyncs_stdio",
          "change::breaks_the_stream"}) {
        SCOPED_TRACE(changer);
        // A single thread makes the later check run after the changer, in the same process and on
        // the streams it left behind.
        const Finished run = run_command({fixture,
                                          {"--test-threads", "1", "--format", "json", "--exact",
                                           changer, "later::fails_after_writing"}});
        EXPECT_EQ(run.status, 101);
        // Without this flag the test would pass if the later check's event never came, since the
        // loop would compare nothing.
        bool shown = false;
        for (const std::string& line : lines_of(run.out)) {
            const auto event = parse_json_object(line);
            ASSERT_TRUE(event.has_value()) << "not a whole event: " << line;
            // The kind is looked at first because the started and summary events have no name.
            if (event->at("event").text != "check") continue;
            if (event->at("name").text != "later::fails_after_writing") continue;
            EXPECT_EQ(event->at("output").text,
                      "held back from cout\nheld back from cerr\nheld back from clog\n");
            shown = true;
        }
        EXPECT_TRUE(shown) << run.out;
        // The text belongs in the report alone and must not also reach the real stderr.
        EXPECT_FALSE(has(run.err, "held back")) << run.err;
    }
}

TEST(Streams, AllOfThemInOneRunOnOneThread) {
    const Finished run = run_command({fixture, {"--test-threads", "1"}});
    EXPECT_EQ(run.status, 101);
    EXPECT_TRUE(has(run.out,
                    "---- later::fails_after_writing ----\nheld back from cout\n"
                    "held back from cerr\nheld back from clog\n"))
        << run.out;
    // The four changers pass, so their changes pile up before the last check writes.
    EXPECT_TRUE(has(run.out, "result: FAILED. 4 passed; 1 failed")) << run.out;
}

}  // namespace
}  // namespace unitcheck::testing
