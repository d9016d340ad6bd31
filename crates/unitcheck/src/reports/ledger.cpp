#include "reports/ledger.hpp"

#include <time.h>
#include <unistd.h>

#include <array>

#include "reports/escape.hpp"
#include "reports/report.hpp"
#include "reports/whole_write.hpp"

namespace unitcheck {
namespace {

constexpr std::size_t terse_width = 80;
constexpr std::int64_t ns_per_second = 1'000'000'000;

// Text gathered on the stack and written with write(2): all a signal handler may do.
class SafeWriter {
  public:
    explicit SafeWriter(int fd) noexcept : fd_(fd) {}
    ~SafeWriter() { flush(); }
    SafeWriter(const SafeWriter&) = delete;
    SafeWriter& operator=(const SafeWriter&) = delete;

    SafeWriter& operator<<(std::string_view text) noexcept {
        while (!text.empty()) {
            if (used_ == buffer_.size()) flush();
            const std::size_t part = std::min(text.size(), buffer_.size() - used_);
            text.copy(buffer_.data() + used_, part);
            used_ += part;
            text.remove_prefix(part);
        }
        return *this;
    }
    SafeWriter& operator<<(std::uint64_t value) noexcept {
        std::array<char, 20> digits{};
        std::size_t at = digits.size();
        do {
            digits[--at] = char('0' + value % 10);
            value /= 10;
        } while (value != 0);
        return *this << std::string_view(digits.data() + at, digits.size() - at);
    }
    // `ns` nanoseconds as seconds with `decimals` (1 to 9) digits after the point, rounded.
    void seconds(std::int64_t ns, int decimals) noexcept {
        std::int64_t unit = ns_per_second;
        for (int i = 0; i < decimals; ++i) unit /= 10;
        const auto units = std::uint64_t((std::max<std::int64_t>(ns, 0) + unit / 2) / unit);
        std::uint64_t scale = 1;
        for (int i = 0; i < decimals; ++i) scale *= 10;
        *this << units / scale << ".";
        std::uint64_t fraction = units % scale;
        for (std::uint64_t digit = scale / 10; digit > 0; digit /= 10) {
            *this << std::string_view(&"0123456789"[fraction / digit], 1);
            fraction %= digit;
        }
    }
    void flush() noexcept {
        (void)write_all(fd_, std::span<const char>(buffer_.data(), used_));
        used_ = 0;
    }

  private:
    int fd_;
    std::array<char, 4096> buffer_{};
    std::size_t used_ = 0;
};

[[noreturn]] void wait_for_the_end() noexcept {
    for (;;) pause();
}

bool failing(Verdict verdict) {
    return verdict == Verdict::Unmet || verdict == Verdict::Threw;
}

std::string paint(std::string_view text, bool colour) {
    return colour ? "\x1b[31m" + std::string(text) + "\x1b[0m" : std::string(text);
}

}  // namespace

std::int64_t monotonic_ns() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * ns_per_second + now.tv_nsec;
}

Ledger::Ledger(std::span<const Check> selected, Format format, bool colour, std::string_view suite,
               std::size_t filtered_out, std::int64_t start_ns, bool show_output)
    : selected_(selected),
      format_(format),
      filtered_out_(filtered_out),
      show_output_(show_output),
      start_ns_(start_ns),
      suite_(xml_attribute(suite)),
      failed_word_(paint(format == Format::Terse ? "F" : "FAILED", colour)),
      summary_word_(paint("FAILED", colour)),
      slots_(std::make_unique<Slot[]>(selected.size())) {
    names_.reserve(selected.size());
    for (const Check& check : selected) {
        if (format == Format::Json)
            names_.push_back(json_string(check.name));
        else if (format == Format::Junit)
            names_.push_back(xml_attribute(check.name));
        else
            names_.emplace_back(check.name);
    }
}

void Ledger::starting(std::size_t i, std::int64_t now_ns) noexcept {
    if (stage_.load(std::memory_order_acquire) != Open) wait_for_the_end();
    slots_[i].start_ns = now_ns;
    slots_[i].state.store(Running, std::memory_order_release);
}

void Ledger::ended(std::size_t i) noexcept {
    slots_[i].state.store(Ended, std::memory_order_release);
}

void Ledger::finished(std::size_t i, const Outcome& outcome) {
    if (stage_.load(std::memory_order_acquire) == Frozen) wait_for_the_end();
    Slot& slot = slots_[i];
    slot.verdict = outcome.verdict;
    if (format_ == Format::Junit)
        slot.piece = junit_testcase(suite_, selected_[i].name, outcome, show_output_);
    else if (failing(outcome.verdict) && format_ != Format::Json)
        slot.piece = failure_block(selected_[i].name, outcome);
    slot.state.store(Reported, std::memory_order_release);
}

void Ledger::settle(std::int64_t wait_ns) noexcept {
    stage_.store(Closing, std::memory_order_release);
    const std::int64_t until = monotonic_ns() + wait_ns;
    const auto unreported = [&] {
        for (std::size_t i = 0; i < size(); ++i)
            if (slots_[i].state.load(std::memory_order_acquire) == Ended) return true;
        return false;
    };
    while (unreported() && monotonic_ns() < until) {
        const timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    stage_.store(Frozen, std::memory_order_release);
}

std::optional<std::int64_t> Ledger::running_since(std::size_t i) const noexcept {
    if (slots_[i].state.load(std::memory_order_acquire) != Running) return std::nullopt;
    return slots_[i].start_ns;
}

Ending Ledger::prepare(std::string_view culprit, std::string_view bystander) const {
    const auto escape = [&](std::string_view text) {
        if (format_ == Format::Json) return json_string(text);
        if (format_ == Format::Junit) return xml_attribute(text);
        return std::string(text);
    };
    return Ending{std::string(culprit), std::string(bystander), escape(culprit), escape(bystander)};
}

bool Ledger::interrupted(std::size_t i) const noexcept {
    const auto state = slots_[i].state.load(std::memory_order_acquire);
    return state == Running || state == Ended;
}

Ledger::Counts Ledger::count() const noexcept {
    Counts counts;
    for (std::size_t i = 0; i < size(); ++i) {
        if (interrupted(i)) ++counts.interrupted;
        if (slots_[i].state.load(std::memory_order_acquire) != Reported) continue;
        ++counts.reported;
        counts.passed += slots_[i].verdict == Verdict::Passed ? 1 : 0;
        counts.unmet += slots_[i].verdict == Verdict::Unmet ? 1 : 0;
        counts.threw += slots_[i].verdict == Verdict::Threw ? 1 : 0;
        counts.ignored += slots_[i].verdict == Verdict::Ignored ? 1 : 0;
    }
    return counts;
}

void Ledger::write_ending(int out, int err, std::size_t culprit, const Ending& ending,
                          std::int64_t now_ns) const noexcept {
    const auto message = [&](std::size_t i, bool escaped) -> std::string_view {
        if (i == culprit) return escaped ? ending.culprit_escaped : ending.culprit;
        return escaped ? ending.bystander_escaped : ending.bystander;
    };
    for (std::size_t i = 0; i < size(); ++i) {
        if (!interrupted(i)) continue;
        SafeWriter line(err);
        line << "check " << name(i) << " " << message(i, false) << "\n";
    }
    const Counts counts = count();
    const std::uint64_t failed = counts.unmet + counts.threw + counts.interrupted;
    SafeWriter report(out);
    if (format_ == Format::Json) {
        for (std::size_t i = 0; i < size(); ++i) {
            if (!interrupted(i)) continue;
            report << R"({"event":"check","name":)" << names_[i]
                   << R"(,"outcome":"failed","time":)";
            report.seconds(now_ns - slots_[i].start_ns, 6);
            report << R"(,"message":)" << message(i, true) << R"(,"output":""})"
                   << "\n";
        }
        report << R"({"event":"summary","outcome":"failed","passed":)"
               << std::uint64_t(counts.passed) << R"(,"failed":)" << failed << R"(,"ignored":)"
               << std::uint64_t(counts.ignored) << R"(,"filtered_out":)"
               << std::uint64_t(filtered_out_) << R"(,"time":)";
        report.seconds(now_ns - start_ns_, 6);
        report << "}\n";
        return;
    }
    if (format_ == Format::Junit) {
        const auto counts_text = [&] {
            report << "tests=\"" << std::uint64_t(counts.reported + counts.interrupted)
                   << "\" failures=\"" << std::uint64_t(counts.unmet) << "\" errors=\""
                   << std::uint64_t(counts.threw + counts.interrupted) << "\" skipped=\""
                   << std::uint64_t(counts.ignored) << "\" time=\"";
            report.seconds(now_ns - start_ns_, 6);
            report << "\">\n";
        };
        report << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"" << suite_
               << "\" ";
        counts_text();
        report << "  <testsuite name=\"" << suite_ << "\" ";
        counts_text();
        for (std::size_t i = 0; i < size(); ++i) {
            if (slots_[i].state.load(std::memory_order_acquire) == Reported) {
                report << slots_[i].piece;
            } else if (interrupted(i)) {
                report << "    <testcase classname=\"" << suite_ << "\" name=\"" << names_[i]
                       << "\" time=\"";
                report.seconds(now_ns - slots_[i].start_ns, 6);
                report << "\">\n      <error type=\"ended the run\" message=\"" << message(i, true)
                       << "\">" << message(i, true) << "</error>\n    </testcase>\n";
            }
        }
        report << junit_tail;
        return;
    }
    // Pretty and terse: the running checks' lines, then failures and summary as Report writes.
    std::size_t column = counts.reported == 0 ? 0 : (counts.reported - 1) % terse_width + 1;
    for (std::size_t i = 0; i < size(); ++i) {
        if (!interrupted(i)) continue;
        if (format_ == Format::Pretty) {
            report << names_[i] << " ... " << failed_word_ << "\n";
            continue;
        }
        if (column == terse_width) report << "\n", column = 0;
        report << failed_word_;
        ++column;
    }
    if (column > 0 && format_ == Format::Terse) report << "\n";
    report << "\nfailures:\n";
    for (std::size_t i = 0; i < size(); ++i) {
        if (slots_[i].state.load(std::memory_order_acquire) == Reported)
            report << slots_[i].piece;
        else if (interrupted(i))
            report << "\n---- " << names_[i] << " ----\n" << message(i, true) << "\n";
    }
    report << "\nfailed checks:\n";
    for (std::size_t i = 0; i < size(); ++i) {
        const bool reported_failure = slots_[i].state.load(std::memory_order_acquire) == Reported &&
                                      failing(slots_[i].verdict);
        if (reported_failure || interrupted(i)) report << "    " << names_[i] << "\n";
    }
    report << "\nresult: " << summary_word_ << ". " << std::uint64_t(counts.passed) << " passed; "
           << failed << " failed; " << std::uint64_t(counts.ignored) << " ignored; "
           << std::uint64_t(filtered_out_) << " filtered out; finished in ";
    report.seconds(now_ns - start_ns_, 2);
    report << "s\n";
}

}  // namespace unitcheck
