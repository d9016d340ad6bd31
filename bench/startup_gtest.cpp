// The yardstick for quarlin-checks as a whole process: a GoogleTest binary with three trivial
// tests of the same library calls.

#include <gtest/gtest.h>

#include <array>

#include "quarlin/quarlin.hpp"

TEST(Startup, AppliesAField) {
    std::array<std::uint8_t, 4> bytes{0x00, 0x00, 0xF0, 0xFF};
    ASSERT_TRUE(quarlin::apply_relocation(bytes, 0, 3, 703710, 0x4C000).has_value());
    EXPECT_EQ(quarlin::read_u32(bytes, 0), 0xFFFA'BCDEu);
}

TEST(Startup, AppliesARunRelocation) {
    std::array<std::uint8_t, 4> bytes{0x00, 0xF0, 0xF0, 0xFF};
    ASSERT_TRUE(quarlin::apply_relocation(bytes, 0, 9, 0x50000, 0x4C000).has_value());
    EXPECT_EQ(*quarlin::read_u32(bytes, 0) & 0xF'0FFF, 0x10000u);
}

TEST(Startup, AlignsAnAddress) {
    EXPECT_EQ(quarlin::align_address(311516, 16), 311520u);
}
