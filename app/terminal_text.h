// How text reaches a terminal: the program's words in the terminal's
// character set (or transliterated), line ends as LF, and outside bytes (a
// path) escaped where they would act on the terminal or not show.
#pragma once

#include <cstddef>
#include <string_view>

#include "ini/code_page.h"

namespace linkfix {

// What the terminal's character set can show.
enum class TTerminalCharset {
  kUtf8,    // UTF-8: the words are converted to it
  kNative,  // another set that holds Japanese (EUC-JP, Shift-JIS): converted to it
  kAscii,   // a set without Japanese: the words are given in their ASCII form
};

// The character set named by a locale name (LC_ALL, LC_CTYPE, LANG style):
// the part after the "." up to any "@", or "" where the name has none.
std::string_view CharsetOfLocale(std::string_view locale);

// The code page of a native character set named as a locale names it: the
// double-byte ones whose second bytes reach into ASCII (Shift-JIS, GBK,
// Big5, UHC); any other set (EUC, single-byte) as 1252, without lead bytes.
TCodePage TerminalCodePage(std::string_view charset);

// Appends bytes for the terminal to out (which has room for `room` bytes),
// returns the new length. A path (is_path) has every control byte escaped
// as `ls -b` shows it (\t, \n, \033 ...) and its backslashes doubled; the
// program's words keep their LF and lose their CR. In either, a byte the
// character set cannot show (an invalid or C1 sequence in UTF-8, anything
// above 0x7F in ASCII, a lead byte of `native` that no second byte follows)
// is written as \ooo. In a native set the second byte of a double-byte
// character of `native` is part of it, never a backslash to double.
// Allocates nothing; output that does not fit is cut at a whole escape or
// character, and *taken (where given) says how many bytes went in.
std::size_t AppendForTerminal(std::string_view bytes, TTerminalCharset charset, const TCodePage& native,
                              bool is_path, char* out, std::size_t used, std::size_t room,
                              std::size_t* taken = nullptr) noexcept;

}  // namespace linkfix
