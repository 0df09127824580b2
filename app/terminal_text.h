// How text reaches a terminal: the program's words in the terminal's
// character set (or transliterated), line ends as LF, and outside bytes (a
// path) escaped where they would act on the terminal or not show.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "ini/code_page.h"

namespace linkfix {

// What the terminal's character set can show.
enum class TTerminalCharset {
  kUtf8,    // UTF-8: the words are converted to it
  kNative,  // another set that holds Japanese and has a table (EUC-JP, Shift-JIS): converted to it
  kAscii,   // any other set: the words are given in their ASCII form
};

// The character set named by a locale name (LC_ALL, LC_CTYPE, LANG style):
// the part after the "." up to any "@", or "" where the name has none.
std::string_view CharsetOfLocale(std::string_view locale);

// A native character set as the program knows it: which byte sequences
// from 0x80 up it shows as characters. The sets with a table are the
// Japanese ones (Shift-JIS, EUC-JP), the other double-byte ones whose
// second bytes reach into ASCII (GBK and GB18030, Big5, UHC) and the
// two-byte EUC sets; without a table (a default one) no such byte shows.
class TNativeCharset {
 public:
  TNativeCharset() = default;
  // The table of a set named as a locale names it (letter case aside);
  // none where the program has no table for it.
  static std::optional<TNativeCharset> ForName(std::string_view charset);

  // The length of the character that starts at s[i] (a byte from 0x80
  // up) where the set shows it; 0 where the byte starts none the set can
  // show: a byte no character begins with, C1 controls among them, or a
  // lead byte without the bytes its character needs.
  std::size_t ShownAt(std::string_view s, std::size_t i) const noexcept;
  // How the terminal steps through a path's characters: the double-byte
  // code page, or (for EUC) one whose pairs cover EUC's.
  const TCodePage& CodePage() const noexcept { return code_page_; }

 private:
  enum class TKind { kNone, kShiftJis, kDoubleByte, kGb18030, kEucJp, kEuc };
  TNativeCharset(TKind kind, unsigned code_page) : kind_(kind), code_page_(TCodePage::ForId(code_page)) {}
  TKind kind_ = TKind::kNone;
  TCodePage code_page_ = TCodePage::ForId(1252);
};

// Appends bytes for the terminal to out (which has room for `room` bytes),
// returns the new length. A path (is_path) has every control byte escaped
// as `ls -b` shows it (\t, \n, \033 ...) and its backslashes doubled; the
// program's words keep their LF and lose their CR. In either, a byte the
// character set cannot show (an invalid or C1 sequence in UTF-8, anything
// above 0x7F in ASCII, in a native set what `native` does not show) is
// written as \ooo. In a native set the second byte of a double-byte
// character is part of it, never a backslash to double.
// Allocates nothing; output that does not fit is cut at a whole escape or
// character, and *taken (where given) says how many bytes went in.
std::size_t AppendForTerminal(std::string_view bytes, TTerminalCharset charset, const TNativeCharset& native,
                              bool is_path, char* out, std::size_t used, std::size_t room,
                              std::size_t* taken = nullptr) noexcept;

}  // namespace linkfix
