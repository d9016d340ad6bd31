/*
 * Tracks each selected check through an atomic state and settles what is still to be written when
 * a run is cut short. Normally a check goes from Waiting to Running to Ended on its own thread,
 * and show then writes its event and marks it Reported. An ending calls stop first, which freezes
 * the stage, waits for the reporting thread's write and settles the remaining states; write_ending
 * then reads those states and writes the rest. writer_ and stage_ form the gate between the two
 * sides, so a publish must be followed by leave, after the bookkeeping that belongs to the write.
 */
#include "reports/ledger.hpp"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "reports/escape.hpp"
#include "reports/whole_write.hpp"

namespace unitcheck {
namespace {

constexpr std::int64_t ns_per_second = 1'000'000'000;

// Loops because pause returns whenever a signal handler does; the thread is meant to stay here
// until the process ends.
[[noreturn]] void wait_for_the_end() noexcept {
    for (;;) pause();
}

pid_t this_thread_id() noexcept {
    return pid_t(syscall(SYS_gettid));
}

// Writes to a descriptor until hurried, then to the end of the line being written and no more.
struct LineDrain {
    int fd;
    const std::atomic<bool>* hurry;
    bool at_line_start = true;
    bool stopped = false;
    int error = 0;  // of the write that failed, after which nothing more is written

    static void drain(void* to, std::string_view bytes) {
        auto& self = *static_cast<LineDrain*>(to);
        if (self.stopped || bytes.empty()) return;
        if (self.hurry != nullptr && self.hurry->load()) {
            // Nothing of the next line has gone out yet, so stopping here leaves the output ending
            // on a whole line.
            if (self.at_line_start) {
                self.stopped = true;
                return;
            }
            // All of it when the line goes on past it.
            if (const std::size_t end = bytes.find('\n'); end != std::string_view::npos) {
                // With "a\nb" arriving in the middle of a line, "a\n" is still written and "b" is
                // dropped.
                bytes = bytes.substr(0, end + 1);
                self.stopped = true;
            }
        }
        // Cleared so that a failure which sets no errno can be told apart and is stored as EIO; an
        // error of 0 would read as success.
        errno = 0;
        if (!write_all(self.fd, std::span(bytes.data(), bytes.size()))) {
            self.error = errno != 0 ? errno : EIO;
            self.stopped = true;
        }
        self.at_line_start = bytes.ends_with('\n');
    }
};

}  // namespace

std::int64_t monotonic_ns() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * ns_per_second + now.tv_nsec;
}

// The checks as the end shows them: each as shown or made ready, else as the ending leaves it.
class Ledger::Shown final : public Entries {
  public:
    Shown(const Ledger& ledger, std::size_t culprit, const Ending* ending,
          std::int64_t now_ns) noexcept
        : ledger_(ledger), culprit_(culprit), ending_(ending), now_ns_(now_ns) {}

    std::size_t size() const noexcept override { return ledger_.size(); }
    Entry entry(std::size_t i) const noexcept override {
        const Slot& slot = ledger_.slots_[i];
        const std::string_view name = ledger_.names_[i];
        const auto state = slot.state.load(std::memory_order_acquire);
        if (state == Reported || state == Ended)
            return {Line{slot.kind, name, 0, {}, {}, {}}, slot.kept, true};
        // Without an ending there is no message to give, so end passes nullptr, with size() as a
        // culprit that matches no check.
        if (state == Stopped && ending_ != nullptr) {
            const Text& message =
                i == culprit_ ? ending_->culprit_escaped : ending_->bystander_escaped;
            return {Line{Kind::Stopped,
                         name,
                         now_ns_ - slot.start_ns,
                         message.text,
                         message.attribute,
                         {}},
                    {},
                    false};
        }
        if (ending_ == nullptr) return {Line{Kind::NotRun, name, 0, {}, {}, {}}, {}, false};
        return {Line{Kind::NotRun, name, 0, ending_->not_run.text, ending_->not_run.attribute, {}},
                {},
                false};
    }

  private:
    const Ledger& ledger_;
    std::size_t culprit_;
    const Ending* ending_;
    std::int64_t now_ns_;
};

Ledger::Ledger(std::span<const Check> selected, Formatter formatter, std::size_t filtered_out,
               std::int64_t start_ns)
    : selected_(selected),
      formatter_(std::move(formatter)),
      filtered_out_(filtered_out),
      start_ns_(start_ns),
      slots_(std::make_unique<Slot[]>(selected.size())) {
    // Escaping allocates, so it is done once here; a signal handler that writes the ending only
    // reads these names.
    names_.reserve(selected.size());
    for (const Check& check : selected) {
        if (formatter_.format() == Format::Json)
            names_.push_back(json_string(check.name));
        else if (formatter_.format() == Format::Junit)
            names_.push_back(xml_attribute(check.name));
        else
            names_.emplace_back(check.name);
    }
}

void Ledger::enter() noexcept {
    // writer_ is stored before stage_ is read, while stop stores stage_ before it reads writer_.
    // With sequentially consistent atomics at least one side sees the other: either this thread
    // turns back or stop waits for it.
    writer_.store(this_thread_id());
    if (stage_.load() == Open) return;
    // This thread will write nothing, so stop must not be kept waiting for it.
    writer_.store(0);
    wait_for_the_end();
}

void Ledger::leave() noexcept {
    writer_.store(0);
}

// What the reporting thread has put into `out` goes out in one piece, through the gate.
void Ledger::publish(std::ostream& out) noexcept {
    // Returns with writer_ still set. The caller records what went out and then calls leave, so
    // that stop cannot look at the states in between.
    enter();
    out.flush();
}

void Ledger::begin(std::ostream& out) {
    {
        Sink sink(drain_to_stream, &out);
        formatter_.started(sink, size());
    }
    publish(out);
    leave();
}

void Ledger::starting(std::size_t i, std::int64_t now_ns) noexcept {
    if (stage_.load() != Open) wait_for_the_end();
    // Stored before the exchange to Running, so that whoever reads Running also sees the start
    // time.
    slots_[i].start_ns = now_ns;
    std::uint8_t waiting = Waiting;
    // stop may have turned Waiting into NotRun since the test above. The exchange then fails and
    // the body must not start.
    if (!slots_[i].state.compare_exchange_strong(waiting, Running)) wait_for_the_end();
}

void Ledger::render(std::size_t i, Outcome& outcome) {
    Slot& slot = slots_[i];
    // The line holds views into escaped, which therefore has to outlive both sinks below.
    Formatter::Escaped escaped;
    const Line line = formatter_.line(selected_[i].name, outcome, escaped);
    std::string event, kept;
    {
        Sink sink(drain_to_string, &event);
        formatter_.event(sink, line);
    }
    {
        Sink sink(drain_to_string, &kept);
        formatter_.kept(sink, line);
    }
    // Swapping with an empty string gives the memory back at once, which clear() need not do.
    std::string().swap(outcome.message);
    std::string().swap(outcome.output);
    slot.kind = line.kind;
    slot.event = std::move(event);
    slot.kept = std::move(kept);
    // Released last: a thread that reads true here may use kind, event and kept.
    slot.rendered.store(true, std::memory_order_release);
}

void Ledger::ended(std::size_t i) noexcept {
    // Once the ending has taken the check for running, it stays so.
    std::uint8_t running = Running;
    slots_[i].state.compare_exchange_strong(running, Ended);
}

void Ledger::show(std::size_t i, Outcome& outcome, std::ostream& out) {
    Slot& slot = slots_[i];
    if (!slot.rendered.load(std::memory_order_acquire)) render(i, outcome);
    // A copy, stored back only once the event is out; until then column_ still describes the last
    // event shown.
    std::size_t column = column_;
    {
        Sink sink(drain_to_stream, &out);
        formatter_.between(sink, column);
        sink << slot.event;
    }
    publish(out);
    // Set before leave, so that an ending that waited for this write finds the check Reported and
    // does not write its event again.
    slot.state.store(Reported, std::memory_order_release);
    column_ = column;
    leave();
    // Freed after leave without harm to an ending, as write_ending reads the event of Ended checks
    // and this one is Reported.
    std::string().swap(slot.event);
}

void Ledger::end(std::ostream& out, std::int64_t now_ns) {
    {
        Sink sink(drain_to_stream, &out);
        formatter_.end(sink, Shown(*this, size(), nullptr, now_ns), filtered_out_, column_,
                       now_ns - start_ns_);
    }
    publish(out);
    // Set inside the gate, so that an ending that waited for this write knows the report is
    // complete.
    done_ = true;
    leave();
}

void Ledger::stop() noexcept {
    stage_.store(Frozen);
    const pid_t me = this_thread_id();
    // When the handler runs on the reporting thread itself, waiting for that thread's write would
    // never finish, hence the comparison with me.
    for (pid_t writer = writer_.load(); writer != 0 && writer != me; writer = writer_.load()) {
        const timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    for (std::size_t i = 0; i < size(); ++i) {
        Slot& slot = slots_[i];
        std::uint8_t state = Waiting;
        // A failed exchange loads the current value into state, which the next tests rely on. If a
        // check moves from Running to Ended between the two exchanges, the second one fails,
        // leaves Ended in state and lets the last test decide.
        if (slot.state.compare_exchange_strong(state, NotRun)) continue;
        if (state == Running && slot.state.compare_exchange_strong(state, Stopped)) continue;
        // A thread that ended before its check was made ready (pthread_exit) did not finish.
        if (state == Ended && !slot.rendered.load(std::memory_order_acquire))
            slot.state.store(Stopped);
    }
}

std::optional<std::int64_t> Ledger::running_since(std::size_t i) const noexcept {
    if (slots_[i].state.load(std::memory_order_acquire) != Running) return std::nullopt;
    return slots_[i].start_ns;
}

Ending Ledger::prepare(std::string_view culprit, std::string_view bystander,
                       std::string_view not_run, std::string_view note) const {
    return Ending{std::string(culprit),       std::string(bystander),
                  formatter_.escape(culprit), formatter_.escape(bystander),
                  formatter_.escape(not_run), std::string(note)};
}

int Ledger::write_ending(int out, int err, std::size_t culprit, const Ending& ending,
                         std::int64_t now_ns, const std::atomic<bool>* hurry) const noexcept {
    const auto state = [&](std::size_t i) {
        return slots_[i].state.load(std::memory_order_acquire);
    };
    for (std::size_t i = 0; i < size(); ++i) {
        if (state(i) != Stopped) continue;
        Sink line(drain_to_fd, &err);
        line << "check " << name(i) << " " << (i == culprit ? ending.culprit : ending.bystander)
             << "\n";
    }
    if (!ending.note.empty()) {
        Sink line(drain_to_fd, &err);
        line << ending.note << "\n";
    }
    // The report's end is already out, so the lines to err were all that remained.
    if (done_) return 0;
    const Shown shown(*this, culprit, &ending, now_ns);
    LineDrain drain{out, hurry};
    Sink report(LineDrain::drain, &drain);
    std::size_t column = column_;
    // The checks that ended but are not shown yet, those that were running, those not run.
    // Hurried, it stops as soon as its writes do.
    for (const State wanted : {Ended, Stopped, NotRun}) {
        // One pass over the checks for each state keeps the three groups in order without a sorted
        // list, which would need memory.
        for (std::size_t i = 0; i < size() && !drain.stopped; ++i) {
            if (state(i) != wanted) continue;
            formatter_.between(report, column);
            if (wanted == Ended)
                report << slots_[i].event;
            else
                formatter_.event(report, shown.entry(i).line);
        }
    }
    if (!drain.stopped)
        formatter_.end(report, shown, filtered_out_, column, now_ns - start_ns_, ending.note);
    // Flushed before drain.error is read, so that a failure of the last write is returned too.
    report.flush();
    return drain.error;
}

}  // namespace unitcheck
