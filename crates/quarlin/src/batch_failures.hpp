#pragma once

// Every failing entry of a list, for check_relocations and quarlin_check_relocations: the test
// pass over each run of 64 entries, and over a run that fails one more pass that marks its failing
// entries as bits, so that a failure costs its bit rather than a new search of its run.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "batch_kernels.hpp"
#include "batch_tests_avx512.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin::detail {

// Entries tested and marked a word at a time: entry i of a run is bit i. Runs this short keep the
// second pass off most of a list where few entries fail (one in 1000: 0.30 ns an entry against
// 0.33-0.34 with blocks of 256, 0.23-0.24 where none fails).
inline constexpr std::size_t run_size = 64;

// The failing entries of `run`, at most run_size long, as bits; the scalar pass's tests.
inline std::uint64_t failing_bits(const Checks& checks, std::span<const Relocation> run) noexcept {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < run.size(); ++i) {
        const Relocation& r = run[i];
        const Check& check = checks[rule_index(r.type)];
        const bool fails = ((r.offset & check.offset_mask) >= check.offset_end) |
                           (((r.value - check.base) & check.tested) != 0);
        bits |= std::uint64_t{fails} << i;
    }
    return bits;
}

// Calls `failing(start + i)` for each bit i of `bits`, lowest first; false once it returns false.
template <class Failing>
bool each_bit(std::uint64_t bits, std::size_t start, Failing& failing) {
    for (; bits != 0; bits &= bits - 1)
        if (!failing(start + std::size_t(std::countr_zero(bits)))) return false;
    return true;
}

// Calls `failing` for each failing entry of `entries`, the list's from `start` on: `passes` tells
// whether a run passes, `bits` marks its failures. False once `failing` returns false.
template <class Passes, class Bits, class Failing>
bool each_failing_in(std::span<const Relocation> entries, std::size_t start, Passes&& passes,
                     Bits&& bits, Failing& failing) {
    for (std::size_t at = 0; at < entries.size(); at += run_size) {
        const auto run = entries.subspan(at, std::min(run_size, entries.size() - at));
        if (passes(run)) [[likely]]
            continue;
        if (!each_bit(bits(run), start + at, failing)) return false;
    }
    return true;
}

// each_failing_in by the scalar pass, which any processor runs.
template <class Failing>
bool each_failing_scalar(const Checks& checks, std::span<const Relocation> entries,
                         std::size_t start, Failing& failing) {
    return each_failing_in(
        entries, start,
        [&checks](std::span<const Relocation> run) { return all_pass(checks, run); },
        [&checks](std::span<const Relocation> run) { return failing_bits(checks, run); }, failing);
}

#if defined(__x86_64__)

// By a mask of lanes, the same entries as bits in list order: entry i lies in lane entry_lane[i].
inline constexpr std::array<std::uint8_t, 256> lanes_in_list_order = [] {
    std::array<std::uint8_t, 256> table{};
    for (std::size_t lanes = 0; lanes < table.size(); ++lanes)
        for (std::size_t entry = 0; entry < entry_lane.size(); ++entry)
            if (lanes >> entry_lane[entry] & 1) table[lanes] |= std::uint8_t(1u << entry);
    return table;
}();

// failing_bits for a run a multiple of eight entries long, eight a step.
[[gnu::target("avx512f")]] inline std::uint64_t failing_bits_avx512(
    const CheckColumns& columns, std::span<const Relocation> run) noexcept {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < run.size(); i += 8)
        bits |= std::uint64_t{lanes_in_list_order[failing_lanes(columns, &run[i])]} << i;
    return bits;
}

// each_failing_in eight entries a step over `whole`, a multiple of eight entries long.
template <class Failing>
[[gnu::target("avx512f")]] bool each_failing_avx512(const Checks& checks,
                                                    std::span<const Relocation> whole,
                                                    Failing& failing) {
    const CheckColumns columns = check_columns(checks);
    return each_failing_in(
        whole, 0,
        [&columns](std::span<const Relocation> run) { return all_pass_avx512(columns, run); },
        [&columns](std::span<const Relocation> run) { return failing_bits_avx512(columns, run); },
        failing);
}

#endif

// Calls `failing(index)` for each entry that fails, in list order, until it returns false.
template <class Failing>
void each_failing(const Checks& checks, std::span<const Relocation> relocations,
                  Failing&& failing) {
    std::size_t whole = 0;
#if defined(__x86_64__)
    if (avx512_in_use()) {
        whole = relocations.size() - relocations.size() % 8;
        if (!each_failing_avx512(checks, relocations.first(whole), failing)) return;
    }
#endif
    each_failing_scalar(checks, relocations.subspan(whole), whole, failing);
}

}  // namespace quarlin::detail
