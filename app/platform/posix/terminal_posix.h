// Text for the terminal and the desktop: Shift-JIS messages converted to the
// terminal's character set or to UTF-8, with outside bytes (a path) passed
// through unchanged.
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

// Converts text from Shift-JIS to UTF-8 into out, NUL-terminated and cut to
// fit whole characters, passing [verbatim_pos, +verbatim_len) through
// unchanged. Uses no heap memory; call InitTerminalText first.
void ShiftJisToUtf8(std::string_view text, char* out, std::size_t room, std::size_t verbatim_pos = 0,
                    std::size_t verbatim_len = 0);

// The locale's name as the program reads it: LC_ALL, then LC_CTYPE, then LANG.
const char* LocaleName();

}  // namespace linkfix
