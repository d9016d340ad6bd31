#pragma once

// A console reporter that also keeps each benchmark's ns per entry (its "entries" counter), from
// the median where there are repetitions, in CPU time, for a summary printed at the end.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace quarlin::bench {

class PerEntryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median") continue;
            if (!aggregate && run.repetitions > 1) continue;
            const auto entries = run.counters.find("entries");
            if (entries == run.counters.end()) continue;
            const double ns = run.cpu_accumulated_time / double(run.iterations) * 1e9;
            ns_per_entry_[run.run_name.function_name] = ns / entries->second.value;
        }
    }

  protected:
    // ns per entry of "METHOD/CASE", 0 where the run has no such benchmark.
    double lookup(const std::string& method, const std::string& name) const {
        const auto found = ns_per_entry_.find(method + "/" + name);
        return found == ns_per_entry_.end() ? 0 : found->second;
    }

  private:
    std::map<std::string, double> ns_per_entry_;
};

}  // namespace quarlin::bench
