#pragma once

// A kernel set: the whole-list test pass and the writers of apply_relocations for one instruction
// set, and how it chooses among its writers. batch_kernels.hpp lists the sets and picks one a
// process; every set gives the same verdicts and bytes as single calls, on any list.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "batch_tests.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin::detail {

// The index of the first entry that fails its tests, or the list's size when none does.
using TestPass = std::size_t (*)(const Checks&, std::span<const Relocation>) noexcept;
// Writes every field of a list that has passed its tests: the same bytes as single calls.
using WritePass = void (*)(std::span<std::uint8_t>, std::span<const Relocation>,
                           std::uint32_t) noexcept;

// The same with each entry's value taken from `values`, in list order, rather than from the
// entry: a REL list's sums, written without a copy of the list.
using WriteBesidePass = void (*)(std::span<std::uint8_t>, std::span<const Relocation>,
                                 const std::uint64_t* values, std::uint32_t) noexcept;

struct NamedWriter {
    std::string_view name;
    WritePass write;
    WriteBesidePass write_beside = nullptr;  // where the writer has that form
};

struct KernelSet {
    std::string_view name;  // as batch_kernels() gives it
    TestPass first_failing;
    // Every writer of the set, so that the tests and the fuzzer can force each one.
    std::span<const NamedWriter> writers;
    // The writer for a list, from a sample of its steps and types and the image's size.
    const NamedWriter& (*writer_for)(std::size_t image_size,
                                     std::span<const Relocation> list) noexcept;
};

}  // namespace quarlin::detail
