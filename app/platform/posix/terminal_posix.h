// Text for the terminal: Shift-JIS messages converted to the terminal's
// character set, with outside bytes (a path) passed through unchanged.
#pragma once

#include <cstddef>
#include <string_view>

namespace linkfix {

// Chooses the converter from the locale's name (LC_ALL, LC_CTYPE, LANG);
// UTF-8 where the character set cannot be learned. Call once at start-up.
void InitTerminalText();

// Writes text to fd, converting all of it but [verbatim_pos, +verbatim_len)
// from Shift-JIS. Uses no heap memory.
void WriteTerminalText(int fd, std::string_view text, std::size_t verbatim_pos = 0,
                       std::size_t verbatim_len = 0);

// The locale's name as the program reads it: LC_ALL, then LC_CTYPE, then LANG.
const char* LocaleName();

}  // namespace linkfix
