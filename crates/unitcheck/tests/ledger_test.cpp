/*
 * Drives a Ledger through a run that is cut short and compares what its ending writes with what
 * the reporting side had already shown. A check is marked started, has its outcome rendered, is
 * marked ended and is then shown; the ending calls stop, then write_ending on two descriptors, one
 * for the report and one for the lines naming checks still running. Most tests go through one
 * helper that stages the same five checks in a chosen format, and the later ones build a Ledger
 * themselves to reach a particular state or interleaving. Times are passed in as numbers, so the
 * expected durations are exact.
 */
#include "reports/ledger.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "pipe.hpp"
#include "wellformed.hpp"

namespace unitcheck {
namespace {

// Ledger times count nanoseconds: a check started at 1000 * ms and cut off at 2250 * ms is
// reported as 1.25 s.
constexpr std::int64_t ms = 1'000'000;

// The bodies are null because no test here runs a check; the Ledger is only told about them. The
// quotes and <&> in the third name make the JSON and XML formats escape it.
constexpr std::array checks{check("group::fails", nullptr), check("group::passes", nullptr),
                            check("group::crashes \"<&>\"", nullptr),
                            check("group::bystander", nullptr), check("group::waits", nullptr)};

// Counts newline characters, so a last line without one would not be counted.
std::size_t lines_in(const std::string& text) {
    return std::size_t(std::count(text.begin(), text.end(), '\n'));
}

struct Written {
    std::string shown, out, err;  // by the reporting thread, by the ending
};

// The held output has no newline at its end; the pretty report is expected to put one between it
// and the message.
Outcome failed() {
    return Outcome{Verdict::Unmet, "f.cpp:1:2: the values differ", "held", 0.25};
}

// Check 0 failed and 1 passed (shown unless not `show`), 2 crashed while 3 ran and 4 had not
// started.
Written ending(Format format, bool show = true) {
    // The 7 comes back as the "7 filtered out" of each summary.
    Ledger ledger(checks, Formatter(format, false, "suite"), 7, 0);
    std::ostringstream shown;
    ledger.begin(shown);
    ledger.starting(0, 0);
    ledger.starting(1, 0);
    Outcome fails = failed(), passes{Verdict::Passed, "", "", 0.5};
    // Rendering comes before ended: a check that has ended without being rendered counts as
    // unfinished.
    ledger.render(0, fails);
    ledger.render(1, passes);
    ledger.ended(0);
    ledger.ended(1);
    // Without these calls the two outcomes exist only as rendered text inside the ledger, and the
    // ending has to write them out.
    if (show) {
        ledger.show(0, fails, shown);
        ledger.show(1, passes, shown);
    }
    // Neither of these two is rendered or ended, so both are still running at the ending. Check 2
    // is the index given to write_ending and gets the first prepared text; check 3 gets the
    // second.
    ledger.starting(2, 1000 * ms);
    ledger.starting(3, 1500 * ms);
    ledger.stop();
    testing::Pipe out, err;
    ledger.write_ending(out.write_end(), err.write_end(), 2,
                        ledger.prepare("crashed: signal 11 (SIGSEGV)", "did not \"finish\""),
                        2250 * ms);
    return {shown.str(), out.read_all(), err.read_all()};
}

TEST(Ledger, EndingInPrettyFormat) {
    const Written written = ending(Format::Pretty);
    EXPECT_EQ(written.err,
              "check group::crashes \"<&>\" crashed: signal 11 (SIGSEGV)\n"
              "check group::bystander did not \"finish\"\n");
    // Checks 0 and 1 have no status line here since they were already shown, yet the failure of
    // check 0 is still detailed and counted: 3 failed are checks 0, 2 and 3.
    EXPECT_EQ(written.out,
              "group::crashes \"<&>\" ... FAILED\n"
              "group::bystander ... FAILED\n"
              "group::waits ... not run\n"
              "\nfailures:\n"
              "\n---- group::fails ----\nheld\nf.cpp:1:2: the values differ\n"
              "\n---- group::crashes \"<&>\" ----\ncrashed: signal 11 (SIGSEGV)\n"
              "\n---- group::bystander ----\ndid not \"finish\"\n"
              "\nfailed checks:\n    group::fails\n    group::crashes \"<&>\"\n"
              "    group::bystander\n"
              "\nresult: FAILED. 1 passed; 3 failed; 0 ignored; 1 not run; 7 filtered out; "
              "finished in 2.25s\n");
    EXPECT_EQ(written.shown, "running 5 checks\ngroup::fails ... FAILED\ngroup::passes ... ok\n");
}

TEST(Ledger, EndingInTerseFormat) {
    const Written written = ending(Format::Terse);
    EXPECT_EQ(written.shown, "running 5 checks\nF.");
    // Two F for the checks cut off while running and a dash for the one not started; the "F." of
    // the first two is already out.
    EXPECT_TRUE(written.out.starts_with("FF-\n\nfailures:\n")) << written.out;
}

TEST(Ledger, EndingInJsonFormat) {
    std::istringstream lines(ending(Format::Json).out);
    std::vector<testing::JsonObject> events;
    for (std::string line; std::getline(lines, line);) {
        auto event = testing::parse_json_object(line);
        ASSERT_TRUE(event.has_value()) << line;
        events.push_back(std::move(*event));
    }
    // Three checks not yet shown plus the summary. This must be an assertion that stops the test,
    // as the lines below index into the vector.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].at("name").text, "group::crashes \"<&>\"");
    EXPECT_EQ(events[0].at("message").text, "crashed: signal 11 (SIGSEGV)");
    // Started at 1000 ms and cut off at 2250 ms; the bystander below started at 1500 ms, which
    // gives 0.75 s.
    EXPECT_EQ(events[0].at("time").text, "1.250000");
    EXPECT_EQ(events[1].at("message").text, "did not \"finish\"");
    EXPECT_EQ(events[1].at("time").text, "0.750000");
    EXPECT_EQ(events[2].at("name").text, "group::waits");
    EXPECT_EQ(events[2].at("outcome").text, "not_run");
    EXPECT_EQ(events[2].at("message").text, "the run ended before the check started");
    EXPECT_EQ(events[3].at("event").text, "summary");
    EXPECT_EQ(events[3].at("passed").text, "1");
    EXPECT_EQ(events[3].at("failed").text, "3");
    EXPECT_EQ(events[3].at("not_run").text, "1");
    EXPECT_EQ(events[3].at("filtered_out").text, "7");
    EXPECT_EQ(events[3].at("time").text, "2.250000");
}

TEST(Ledger, EndingInJunitFormat) {
    // Unlike the other formats, the ending's output is a whole document here: it holds
    // group::passes although that check was shown before. The 3 failed split into one failure, the
    // unmet check, and two errors, the checks cut off.
    const std::string xml = ending(Format::Junit).out;
    EXPECT_EQ(testing::xml_problem(xml), std::nullopt) << xml;
    for (
        const std::string_view part :
        {R"(<testsuites name="suite" tests="5" failures="1" errors="2" skipped="1" time="2.250000">)",
         R"(<testcase classname="suite" name="group::passes" time="0.500000"/>)",
         R"(name="group::crashes &quot;&lt;&amp;&gt;&quot;" time="1.250000">)",
         R"(message="did not &quot;finish&quot;")",
         R"(name="group::waits" time="0.000000">
      <skipped message="the run ended before the check started"/>)"})
        EXPECT_NE(xml.find(part), std::string::npos) << part << '\n' << xml;
}

// Checks whose bodies have returned but that the reporting thread has not shown yet are shown
// by the ending with their verdicts, just as that thread would have shown them.
TEST(Ledger, ChecksThatEndedBeforeTheEndingKeepTheirVerdicts) {
    for (const Format format : {Format::Pretty, Format::Terse, Format::Json, Format::Junit}) {
        const Written shown = ending(format, true);
        const Written not_shown = ending(format, false);
        // Only the joined text is compared, because the point where one writer stops and the other
        // takes over differs between the two runs.
        EXPECT_EQ(not_shown.shown + not_shown.out, shown.shown + shown.out) << int(format);
        EXPECT_EQ(not_shown.err, shown.err);
    }
}

// A check whose thread ended before its check was made ready (pthread_exit) did not finish.
TEST(Ledger, AThreadThatEndedBeforeItsCheckWasReadyDidNotFinish) {
    Ledger ledger(checks, Formatter(Format::Pretty, false, "suite"), 0, 0);
    ledger.starting(1, 0);
    ledger.ended(1);
    ledger.stop();
    testing::Pipe out, err;
    // Index 0 names a check that never started, so it is counted as not run and the text "x"
    // appears nowhere; check 1 was running and takes the second text.
    ledger.write_ending(out.write_end(), err.write_end(), 0, ledger.prepare("x", "not shown"), 0);
    EXPECT_EQ(err.read_all(), "check group::passes not shown\n");
    EXPECT_TRUE(
        out.read_all().ends_with("0 passed; 1 failed; 0 ignored; 4 not run; 0 filtered out; "
                                 "finished in 0.00s\n"));
}

// A stream whose flush waits until it is let go: the reporting thread's write in flight.
class HeldBuffer final : public std::stringbuf {
  public:
    // The buffer stays released afterwards, so later flushes return at once.
    void let_go() {
        const std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // The flag is never cleared, so this waits for the first flush only.
    void wait_until_flushing() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return flushing_; });
    }

  protected:
    // Runs when the stream is flushed, after the text is already in the buffer. Waiting releases
    // the mutex, which lets let_go take it; returning 0 keeps the stream in a good state.
    int sync() override {
        std::unique_lock lock(mutex_);
        flushing_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        return 0;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = true, flushing_ = false;
};

// The ending waits for the event being written and then leaves it out: it is shown whole,
// once. After the end is out, an ending writes no report.
TEST(Ledger, TheEndingWaitsForTheWriteInFlight) {
    Ledger ledger(checks, Formatter(Format::Json, false, "suite"), 0, 0);
    HeldBuffer held;
    std::ostream shown(&held);
    Outcome passes{Verdict::Passed, "", "", 0.5};
    ledger.starting(0, 0);
    std::thread reporter([&] { ledger.show(0, passes, shown); });
    // Makes sure show is in the middle of its write before the other thread calls stop; otherwise
    // stop could come first and have nothing to wait for.
    held.wait_until_flushing();
    std::atomic<bool> stopped{false};
    std::thread ending([&] {
        ledger.stop();
        stopped = true;
    });
    // Gives a stop that does not wait the time to return and set the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Not a fatal assertion: leaving the test here would destroy two joinable threads, which
    // terminates the program.
    EXPECT_FALSE(stopped);
    // Has to come before the joins, as both threads are blocked until the flush is released.
    held.let_go();
    ending.join();
    reporter.join();
    EXPECT_TRUE(stopped);
    testing::Pipe out, err;
    ledger.write_ending(out.write_end(), err.write_end(), 1, ledger.prepare("x", "y"), 0);
    const std::string rest = out.read_all();
    EXPECT_EQ(rest.find("group::fails"), std::string::npos) << rest;
    EXPECT_NE(rest.find(R"("name":"group::passes","outcome":"not_run")"), std::string::npos)
        << rest;
    // The check shown by the other thread is left out as an event but still counted: 1 passed and
    // 4 not run make up the five.
    EXPECT_NE(rest.find(R"("passed":1,"failed":0,"ignored":0,"not_run":4,)"), std::string::npos)
        << rest;
    EXPECT_EQ(held.str(),
              R"({"event":"check","name":"group::fails","outcome":"ok","time":0.500000})"
              "\n");

    Ledger finished(checks, Formatter(Format::Json, false, "suite"), 0, 0);
    std::ostringstream whole;
    // Showing needs no earlier starting or render call; the outcome is passed in directly.
    for (std::size_t i = 0; i < checks.size(); ++i) finished.show(i, passes, whole);
    finished.end(whole, 0);
    finished.stop();
    testing::Pipe after, after_err;
    finished.write_ending(after.write_end(), after_err.write_end(), 0, ledger.prepare("x", "y"), 0);
    EXPECT_EQ(after.read_all(), "");
    // One event for each of the five checks and one summary line, six in all.
    EXPECT_EQ(lines_in(whole.str()), checks.size() + 1);
}

// Hurried before it begins (a second interrupt), the ending writes none of the report, though it
// still names the running checks on standard error.
TEST(Ledger, AHurriedEndingWritesNoPartOfALine) {
    Ledger ledger(checks, Formatter(Format::Json, false, "suite"), 0, 0);
    ledger.starting(0, 0);
    ledger.stop();
    // Already true when write_ending is called, so the report is given up before its first byte.
    const std::atomic<bool> hurry{true};
    testing::Pipe out, err;
    ledger.write_ending(out.write_end(), err.write_end(), 1, ledger.prepare("x", "stopped"), 0,
                        &hurry);
    EXPECT_EQ(out.read_all(), "");
    EXPECT_EQ(err.read_all(), "check group::fails stopped\n");
}

}  // namespace
}  // namespace unitcheck
