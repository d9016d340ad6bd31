// quarlin-relocation-bytes: the bytes that apply_relocation and apply_relocations write, and the
// errors they give, for a fixed set of cases (every type number 0-18, boundary and scattered
// values, offsets up to past the image, several image bases), folded into one FNV-1a digest. Run
// with the committed digest's file, it fails when this host's bytes differ from it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quarlin/quarlin.hpp"

namespace {

struct Digest {
    std::uint64_t state = 0xcbf2'9ce4'8422'2325;
    std::uint64_t cases = 0;
    void add(std::uint8_t byte) { state = (state ^ byte) * 0x0000'0100'0000'01b3; }
    // Little-endian whatever the host, so that every host folds the same bytes.
    void add(std::uint64_t word, int bytes) {
        for (int i = 0; i < bytes; ++i) add(std::uint8_t(word >> (8 * i)));
    }
    void add(const std::string& text) {
        for (const char c : text) add(std::uint8_t(c));
    }
};

std::vector<std::uint64_t> values() {
    std::vector<std::uint64_t> all = {0, ~std::uint64_t{0}};
    for (int bit = 0; bit < 64; ++bit) {
        const std::uint64_t power = std::uint64_t{1} << bit;
        for (const std::uint64_t v : {power, power - 1, power + 1}) all.insert(all.end(), {v, ~v});
    }
    std::uint64_t state = 0x2545'f491'4f6c'dd1d;
    for (int i = 0; i < 200; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        all.push_back(state);
    }
    return all;
}

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> image(size);
    for (std::size_t i = 0; i < size; ++i) image[i] = std::uint8_t(0xA5 + 37 * i);
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::size_t size = 16;
    const std::vector<std::uint64_t> all = values();
    Digest digest;
    for (std::uint32_t type = 0; type <= 18; ++type) {
        for (const std::uint32_t base : {0u, 0x1000u, 0x8000'0001u, 0xFFFF'FFFFu}) {
            std::vector<quarlin::Relocation> batch;
            for (const std::size_t offset : {0u, 1u, 5u, 8u, 12u, 15u}) {
                for (const std::uint64_t value : all) {
                    std::vector<std::uint8_t> image = pattern(size);
                    const auto applied =
                        quarlin::apply_relocation(image, offset, type, value, base);
                    ++digest.cases;
                    digest.add(applied.has_value() ? 1 : 0, 1);
                    if (applied) {
                        for (const std::uint8_t byte : image) digest.add(byte);
                        batch.push_back({std::size_t(offset + 32 * batch.size()), type, value});
                    } else {
                        std::ostringstream text;
                        text << applied.error();
                        digest.add(text.str());
                    }
                }
            }
            // The accepted cases once more as one list, each in a slot of its own.
            std::vector<std::uint8_t> image = pattern(32 * batch.size());
            const auto applied = quarlin::apply_relocations(image, batch, base);
            ++digest.cases;
            digest.add(applied.has_value() ? 1 : 0, 1);
            for (const std::uint8_t byte : image) digest.add(byte);
        }
    }
    char line[64];
    std::snprintf(line, sizeof line, "%llu cases, digest %016llx",
                  static_cast<unsigned long long>(digest.cases),
                  static_cast<unsigned long long>(digest.state));
    std::puts(line);
    if (argc < 2) return 0;
    std::ifstream file(argv[1]);
    std::string expected;
    std::getline(file, expected);
    if (expected == line) return 0;
    std::fprintf(stderr, "this host's relocation bytes differ from the committed ones: %s\n",
                 expected.empty() ? "(no digest read)" : expected.c_str());
    return 1;
}
