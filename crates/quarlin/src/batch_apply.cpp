// apply_relocations with the process's kernel set (batch_apply.hpp), and how a BatchError shows.

#include <cstdint>
#include <ostream>
#include <span>

#include "batch_apply.hpp"
#include "batch_kernels.hpp"
#include "debug_form.hpp"
#include "quarlin/relocation.hpp"

namespace quarlin {

std::ostream& operator<<(std::ostream& out, const BatchError& error) {
    return detail::insert(out, [&](detail::Sink& sink) {
        sink.put("BatchError { index: ");
        sink.put_number(error.index);
        sink.put(", error: ");
        detail::put_debug_form(sink, error.error);
        sink.put(" }");
    });
}

// An error leaves the image as it was: a list that overlaps the image is refused first, then every
// entry is tested, and writing starts only once all pass. The error carries the index of the first
// failing entry.
std::expected<void, BatchError> apply_relocations(std::span<std::uint8_t> image,
                                                  std::span<const Relocation> relocations,
                                                  std::uint32_t image_base) {
    // The first call picks the kernel set; later ones reuse that choice.
    return detail::apply_with(detail::kernels_in_use(), image, relocations, image_base);
}

}  // namespace quarlin
