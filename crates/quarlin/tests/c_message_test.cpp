#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "c_message.hpp"

namespace {

// Messages that do not fit the C caller's buffer are cut short of it, never inside a character.
TEST(CMessage, CutsOnlyBetweenCharacters) {
    const std::string continuation_bytes(200, '\x80');
    const struct {
        std::string message;
        std::size_t kept;
    } cases[] = {
        {"", 0},
        {"relocation outside section", 26},
        {std::string(127, 'a'), 127},
        {std::string(128, 'a'), 127},
        {std::string(500, 'a'), 127},
        {std::string(125, 'a') + "\u00e9", 127},      // a 2-byte character ending at 127
        {std::string(126, 'a') + "\u00e9", 126},      // one that would end at 128
        {std::string(124, 'a') + "\u20ac", 127},      // 3 bytes
        {std::string(125, 'a') + "\u20ac", 125},      // 3 bytes, split after its first 2
        {std::string(123, 'a') + "\U0001F600", 127},  // 4 bytes
        {std::string(124, 'a') + "\U0001F600", 124},  // 4 bytes, split after its first 3
        {std::string(126, 'a') + "\U0001F600", 126},  // 4 bytes, split after its first 1
        {continuation_bytes, 124},                    // not UTF-8: at most 3 bytes short
    };
    for (const auto& c : cases) {
        char out[128];
        std::memset(out, '#', sizeof out);
        quarlin::detail::copy_message(c.message, out);
        const std::string shown =
            c.message.substr(0, 20) + "... (" + std::to_string(c.message.size()) + " bytes)";
        ASSERT_EQ(std::strlen(out), c.kept) << shown;
        EXPECT_EQ(std::memcmp(out, c.message.data(), c.kept), 0) << shown;
    }
}

}  // namespace
