#pragma once

// Unicode 17.0.0 properties that the debug form of ElfError needs; internal to the library.

namespace quarlin::detail {

// Grapheme_Extend=Yes: the character only extends the one before it (e.g. a combining mark).
bool is_grapheme_extend(char32_t code_point) noexcept;

// General_Category is none of Cc, Cf, Cs, Co, Cn, Zs, Zl, Zp, or the character is U+0020 SPACE.
// False for every value above U+10FFFF.
bool is_printable(char32_t code_point) noexcept;

}  // namespace quarlin::detail
