// A program built against the installed package: patches a word and renders a failure.
#include <array>
#include <cstdint>
#include <iostream>
#include <sstream>

#include <quarlin/quarlin.hpp>
#include <unitcheck/unitcheck.hpp>

int main() {
    std::array<std::uint8_t, 4> word{0x00, 0x00, 0xF0, 0xFF};
    if (!quarlin::apply_relocation(word, 0, 3, 0xABCDE, 0x4C000)) return 1;
    if (quarlin::read_u32(word, 0) != 0xFFFA'BCDEu) return 2;

    const auto failure = quarlin::apply_relocation(word, 1, 4, 0, 0);
    std::ostringstream shown;
    if (failure) return 3;
    shown << failure.error();
    if (shown.str() != R"(Link("relocation outside section"))") return 4;
    std::cout << "consumer ok: " << shown.str() << '\n';
    return 0;
}
