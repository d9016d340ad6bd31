#pragma once

// What the C functions over whole lists share: the list read in place as quarlin::Relocation, and
// the walk that hands each failing entry's message to a caller's function.

#include <cstddef>
#include <span>
#include <string_view>

#include "c_call.hpp"
#include "quarlin/quarlin.h"
#include "quarlin/relocation.hpp"

namespace quarlin::detail {

using FailureCallback = int (*)(void* context, std::size_t index, const quarlin_error* error);

inline std::span<const Relocation> c_relocations(const quarlin_relocation* list,
                                                 std::size_t count) noexcept {
    return {reinterpret_cast<const Relocation*>(list), count};
}

inline constexpr std::string_view null_callback = "null callback";

// The failing entries that `each_failing` finds: how many, the first one's index, and the first
// `capacity` indices written to `failed`.
struct FoundFailures {
    std::size_t count = 0;
    std::size_t first = 0;
};

template <class EachFailing>
FoundFailures collect_failing(EachFailing&& each_failing, std::size_t* failed,
                              std::size_t capacity) {
    FoundFailures found;
    each_failing([&](std::size_t index) {
        if (found.count == 0) found.first = index;
        if (found.count < capacity) failed[found.count] = index;
        ++found.count;
        return true;
    });
    return found;
}

// Calls `fn` with the message of each entry `each_failing` finds, until it returns nonzero. The
// verdict is taken again on a copy of the entry, since `fn` may change the list or the image: an
// entry that passes by then is not reported.
template <class EachFailing, class Verdict>
int report_each(FailureCallback fn, void* context, quarlin_error* error,
                std::span<const Relocation> relocations, EachFailing&& each_failing,
                Verdict&& verdict) noexcept {
    if (fn == nullptr) return fail(error, null_callback);
    return guarded(error, [&] {
        each_failing([&](std::size_t index) {
            const Relocation entry = relocations[index];
            const Result<void> result = verdict(entry);
            if (result) return true;
            quarlin_error message;
            copy_message(result.error().message(), message.message);
            return fn(context, index, &message) == 0;
        });
        return 0;
    });
}

}  // namespace quarlin::detail
