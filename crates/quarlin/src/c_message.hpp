#pragma once

// How the C API hands a message to its caller: a fixed buffer that the caller owns.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace quarlin::detail {

// Copies `message` into `out`, NUL-terminated: whole when it fits, else cut where no UTF-8
// character is split. Text that is not UTF-8 is cut at most 3 bytes short of the buffer.
template <std::size_t N>
void copy_message(std::string_view message, char (&out)[N]) noexcept {
    static_assert(N >= 4);
    std::size_t length = message.size();
    if (length >= N) {
        length = N - 1;
        // A continuation byte just past the cut belongs to a character that starts before it.
        const auto continues = [&] {
            return (static_cast<unsigned char>(message[length]) & 0xC0) == 0x80;
        };
        while (length > N - 4 && continues()) --length;
    }
    std::copy_n(message.data(), length, out);
    out[length] = '\0';
}

}  // namespace quarlin::detail
