// Text for the terminal and the desktop: the program's Shift-JIS words
// converted to the terminal's character set (or given in ASCII where it
// cannot hold Japanese) or to UTF-8, with outside bytes (a path) escaped.
#pragma once

#include <cstddef>
#include <string_view>

#include "app/terminal_text.h"

namespace linkfix {

// Learns the terminal's character set from the locale's name (LC_ALL,
// LC_CTYPE, LANG): UTF-8 where it cannot be learned. Call once at start-up.
void InitTerminalText();
TTerminalCharset TerminalCharset();
// How the terminal reads a path's bytes into characters: its own double-byte
// code page, UTF-8, or a byte a character.
const TCodePage& TerminalPathCodePage();

// Writes Shift-JIS text to fd with LF line ends, the bytes at
// [verbatim_pos, +verbatim_len) (a path) escaped for the terminal. In an
// ASCII terminal the caller passes the words' ASCII form. A write that
// fails (no reader, a full disk) is given up silently. Uses no heap memory.
void WriteTerminalText(int fd, std::string_view text, std::size_t verbatim_pos = 0,
                       std::size_t verbatim_len = 0);
// The same with the outside bytes given apart, of any length: they are
// written whole, escaped, or byte for byte where raw.
void WriteTerminalParts(int fd, std::string_view before, std::string_view verbatim, std::string_view after,
                        bool raw = false);

// Converts text from Shift-JIS to UTF-8 into out, NUL-terminated and cut to
// fit, passing [verbatim_pos, +verbatim_len) through unchanged. Uses no
// heap memory; call InitTerminalText first.
void ShiftJisToUtf8(std::string_view text, char* out, std::size_t room, std::size_t verbatim_pos = 0,
                    std::size_t verbatim_len = 0);

// The system's words for an error number (strerror), in the language the
// locale gives messages (LC_ALL, LC_MESSAGES, LANG), in UTF-8; the C
// library's own words where that locale is not installed (or cannot be
// had for want of memory). Allocates nothing of its own.
std::string_view SystemReason(int number);
// Writes the line Linux tools add for a failed call, "linkfix: PATH:
// REASON" (or "linkfix: REASON" without a path), to fd: the path whole and
// escaped as any path, the reason in the terminal's character set.
void WriteReasonLine(int fd, std::string_view path, int number);
// Appends that line, in UTF-8 and ended by CR LF, to the NUL-terminated
// text in out (room bytes with the NUL), for the report's box: a path too
// long for the line is shortened in its middle (by code_page's
// characters). Uses no heap memory.
void AppendReasonLineUtf8(std::string_view path, int number, const TCodePage& code_page, char* out,
                          std::size_t room);

// The locale's name as the program reads it: LC_ALL, then LC_CTYPE, then LANG.
const char* LocaleName();

}  // namespace linkfix
