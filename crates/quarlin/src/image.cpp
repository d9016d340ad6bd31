// The fixed failures of alignment and word access.

#include "quarlin/detail/failures.hpp"

namespace quarlin::detail {

Failure non_power_of_two_alignment() {
    return Failure(ElfError::link("non-power-of-two section alignment"));
}

Failure alignment_overflow() {
    return Failure(ElfError::link("alignment overflow"));
}

Failure aligned_address_overflow() {
    return Failure(ElfError::link("aligned address overflow"));
}

Failure outside_section() {
    return Failure(ElfError::link("relocation outside section"));
}

}  // namespace quarlin::detail
