#include "selection/select.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <string_view>
#include <unordered_set>

#include "selection/substrings.hpp"

namespace unitcheck {
namespace {

// The filters and skips of a command line, each set matched in one pass over a name.
class Matcher {
  public:
    explicit Matcher(const Options& options)
        : any_(options.filters.empty()),
          exact_(options.exact),
          names_(exact_ ? options.filters.begin() : options.filters.end(), options.filters.end()),
          parts_(exact_ ? std::span<const std::string>() : options.filters),
          skips_(options.skips) {}

    bool takes(std::string_view name) const {
        const bool chosen = any_ || (exact_ ? names_.contains(name) : parts_.found_in(name));
        return chosen && !skips_.found_in(name);
    }

  private:
    bool any_;
    bool exact_;
    std::unordered_set<std::string_view> names_;  // views of the options' filters
    SubstringSet parts_;
    SubstringSet skips_;
};

// splitmix64: a tiny generator, so one seed gives one order with every standard library.
class SplitMix64 {
  public:
    explicit SplitMix64(std::uint64_t seed) noexcept : state_(seed) {}

    std::uint64_t next() noexcept {
        std::uint64_t z = state_ += 0x9E37'79B9'7F4A'7C15;
        z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9;
        z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EB;
        return z ^ (z >> 31);
    }

    // Uniform in [0, bound) for bound > 0: draws below 2^64 mod bound are redrawn, so that no
    // value is favoured.
    std::uint64_t below(std::uint64_t bound) noexcept {
        const std::uint64_t threshold = (0 - bound) % bound;
        for (;;) {
            const std::uint64_t draw = next();
            if (draw >= threshold) return draw % bound;
        }
    }

  private:
    std::uint64_t state_;
};

// Where the selected checks lie in `checks`, in list order.
std::vector<std::size_t> selected_positions(std::span<const Check> checks, const Options& options) {
    const Matcher matcher(options);
    std::vector<std::size_t> selected;
    for (std::size_t at = 0; at < checks.size(); ++at) {
        const Check& check = checks[at];
        if (matcher.takes(check.name) && (!options.ignored || check.ignored))
            selected.push_back(at);
    }
    return selected;
}

}  // namespace

std::vector<Check> select(std::span<const Check> checks, const Options& options) {
    std::vector<Check> selected;
    for (const std::size_t at : selected_positions(checks, options)) selected.push_back(checks[at]);
    return selected;
}

Plan plan(std::span<const Check> checks, const Options& options,
          std::optional<std::uint64_t> seed) {
    const std::vector<std::size_t> selected = selected_positions(checks, options);
    const bool runs_ignored = options.ignored || options.include_ignored;
    Plan result;
    result.filtered_out = checks.size() - selected.size();
    std::vector<std::size_t> running;
    for (const std::size_t at : selected) {
        if (checks[at].ignored && !runs_ignored)
            result.positions.push_back(at);
        else
            running.push_back(at);
    }
    result.ignored = result.positions.size();
    if (seed)
        for (const std::size_t index : shuffled(running.size(), *seed))
            result.positions.push_back(running[index]);
    else
        result.positions.insert(result.positions.end(), running.begin(), running.end());
    result.checks.reserve(result.positions.size());
    for (const std::size_t at : result.positions) result.checks.push_back(checks[at]);
    return result;
}

std::vector<std::size_t> shuffled(std::size_t count, std::uint64_t seed) {
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    SplitMix64 random(seed);
    for (std::size_t i = count; i > 1; --i) std::swap(order[i - 1], order[random.below(i)]);
    return order;
}

std::uint64_t fresh_seed() {
    try {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device();
    } catch (const std::exception&) {
        // No random source: the clock still makes runs differ, and the run shows the seed it drew.
        return std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    }
}

}  // namespace unitcheck
