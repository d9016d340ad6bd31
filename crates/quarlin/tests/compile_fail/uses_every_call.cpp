// Compiled against a copy of the headers with one change made, by compile_fail.cmake: the change
// must stop this file from compiling, with the guard's message.

#include <cstdint>
#include <vector>

#include "quarlin/relocation.hpp"

int main() {
    std::vector<std::uint8_t> image(16);
    return quarlin::apply_relocation(image, 0, 4, 1, 0).has_value() ? 0 : 1;
}
