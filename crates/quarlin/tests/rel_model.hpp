#pragma once

// What a REL list must do, decided entry by entry on the image as it was: the addend from the
// field decoder, the message from the relocation model, and the writes by single apply_relocation
// calls. Written apart from the library's pass.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "batch_lists.hpp"
#include "field_decoder.hpp"
#include "quarlin/relocation.hpp"
#include "relocation_model.hpp"

namespace quarlin::testing {

inline std::string overflow_message(std::uint64_t symbol, std::uint64_t addend) {
    char text[96];
    std::snprintf(text, sizeof text, "relocation value 0x%llx plus addend 0x%llx overflows",
                  static_cast<unsigned long long>(symbol), static_cast<unsigned long long>(addend));
    return text;
}

// nullopt when the entry passes against `original`, else its exact message.
inline std::optional<std::string> rel_failure(const Bytes& original, const Relocation& r,
                                              std::uint32_t image_base) {
    const std::optional<std::uint64_t> addend = value_to_reapply(original, r.offset, r.type, 0);
    if (!addend) return expected_failure(original.size(), r.offset, r.type, r.value, image_base);
    if (r.value + *addend < r.value) return overflow_message(r.value, *addend);
    return expected_failure(original.size(), r.offset, r.type, r.value + *addend, image_base);
}

// The image after the list, or the first failing entry with the image unchanged.
inline LoopOutcome rel_one_by_one(const Bytes& original, const List& list,
                                  std::uint32_t image_base) {
    Bytes image = original;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (auto failure = rel_failure(original, list[i], image_base))
            return {original, BatchError{i, ElfError::link(std::move(*failure))}};
        const Relocation& r = list[i];
        const std::uint64_t addend = *value_to_reapply(original, r.offset, r.type, 0);
        if (!apply_relocation(image, r.offset, r.type, r.value + addend, image_base))
            return {original,
                    BatchError{i, ElfError::link("the model and apply_relocation differ")}};
    }
    return {std::move(image), std::nullopt};
}

// REL entries drawn from a plain list's: mostly a symbol value that makes the sum the drawn value,
// sometimes one that makes the sum reach 2^64 or pass it by a little, or a drawn value as it is.
inline List rel_list(ListGenerator& generate, const Bytes& original, List plain,
                     std::uint32_t image_base) {
    for (Relocation& r : plain) {
        const std::optional<std::uint64_t> addend = value_to_reapply(original, r.offset, r.type, 0);
        if (!addend) continue;
        switch (generate.pick(8)) {
            case 0:
                break;  // the drawn value as S, so that S + A lands anywhere
            case 1:
                r.value = 0 - *addend - 1 + generate.pick(3);  // S + A at 2^64 - 1, 2^64, 2^64 + 1
                break;
            default:
                r.value = r.value >= *addend ? r.value - *addend : generate.pick(4);
        }
        (void)image_base;
    }
    return plain;
}

}  // namespace quarlin::testing
