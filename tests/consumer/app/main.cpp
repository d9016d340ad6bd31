// A program built against the installed package: patches a word, renders a failure, and reaches
// the same library through its C API.
#include <array>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include <quarlin/quarlin.h>
#include <quarlin/quarlin.hpp>
#include <unitcheck/unitcheck.hpp>

// Each check has its own exit status, so the number alone tells which step failed.
int main() {
    std::array<std::uint8_t, 4> word{0x00, 0x00, 0xF0, 0xFF};
    if (!quarlin::apply_relocation(word, 0, 3, 0xABCDE, 0x4C000)) return 1;
    // The bytes start as 0xFFF00000 in little-endian order; the patch must replace the low twenty
    // bits with 0xABCDE and keep the top twelve.
    if (quarlin::read_u32(word, 0) != 0xFFFA'BCDEu) return 2;

    const auto failure = quarlin::apply_relocation(word, 1, 4, 0, 0);
    std::ostringstream shown;
    // Success is ruled out before `error()` is read.
    if (failure) return 3;
    shown << failure.error();
    if (shown.str() != R"(Link("relocation outside section"))") return 4;

    quarlin_error error;
    // The C call returns 0 on success, so 0 is the wrong outcome here, and `error` is read only
    // after a nonzero return.
    if (quarlin_apply_relocation(word.data(), word.size(), 0, 18, 0, 0, &error) == 0) return 5;
    if (std::strcmp(error.message, "unknown Dazodavu relocation 18") != 0) return 6;

    const std::string version = std::to_string(QUARLIN_VERSION_MAJOR) + '.' +
                                std::to_string(QUARLIN_VERSION_MINOR) + '.' +
                                std::to_string(QUARLIN_VERSION_PATCH);
    if (version != QUARLIN_VERSION_STRING || version != PACKAGE_VERSION) return 7;
    std::cout << "consumer of quarlin " << version << " ok: " << shown.str() << '\n';
    return 0;
}
