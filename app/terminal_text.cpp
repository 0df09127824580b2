/*
 * Makes a byte string fit to print on a terminal, and works out from a locale name which code page
 * its double-byte characters follow. CharsetOfLocale cuts the charset out of the locale name,
 * TerminalCodePage maps such a charset to a code page, and AppendForTerminal takes a code page as
 * `native` to tell pairs from single bytes. AppendForTerminal walks the input one unit at a time,
 * either copying the unit or writing an escape for it, and stops before the first unit that does
 * not fit.
 */
#include "app/terminal_text.h"

#include <cstring>

namespace linkfix {
namespace {

unsigned char At(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// The length of the valid UTF-8 sequence at i that is no C1 control, or 0.
std::size_t ShowableUtf8(std::string_view s, std::size_t i) {
  unsigned char b = At(s, i);
  std::size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of s counts as not showable: with E3 81 as the last two bytes, n
  // is 3 and i + 3 passes the end.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((At(s, i + k) & 0xC0) != 0x80) return 0;
  unsigned char c = At(s, i + 1);
  if (b == 0xC2 && c < 0xA0) return 0;                   // C1 controls
  if (b == 0xE0 && c < 0xA0) return 0;                   // overlong
  if (b == 0xED && c >= 0xA0) return 0;                  // surrogates
  if (b == 0xF0 && c < 0x90) return 0;                   // overlong
  if (b == 0xF4 && c >= 0x90) return 0;                  // beyond U+10FFFF
  return n;
}

}  // namespace

TCodePage TerminalCodePage(std::string_view charset) {
  // Folds only the charset's letters, so the names in the lists below must be in upper case to
  // match.
  auto is = [&](std::string_view name) {
    if (charset.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = charset[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
      if (c != name[i]) return false;
    }
    return true;
  };
  for (std::string_view name : {"SJIS", "SHIFT_JIS", "SHIFT-JIS", "CP932", "WINDOWS-31J", "MS_KANJI"})
    if (is(name)) return TCodePage::ForId(932);
  for (std::string_view name : {"GBK", "CP936", "GB18030"})
    if (is(name)) return TCodePage::ForId(936);
  for (std::string_view name : {"BIG5", "BIG5-HKSCS", "BIG5HKSCS", "CP950"})
    if (is(name)) return TCodePage::ForId(950);
  for (std::string_view name : {"UHC", "CP949"})
    if (is(name)) return TCodePage::ForId(949);
  return TCodePage::ForId(1252);
}

std::string_view CharsetOfLocale(std::string_view locale) {
  std::size_t dot = locale.find('.');
  if (dot == std::string_view::npos) return {};
  std::string_view charset = locale.substr(dot + 1);
  // Without an "@", find gives npos and substr keeps the whole rest. The result is a view into
  // locale and lives no longer than its text.
  return charset.substr(0, charset.find('@'));
}

std::size_t AppendForTerminal(std::string_view bytes, TTerminalCharset charset, const TCodePage& native,
                              bool is_path, char* out, std::size_t used, std::size_t room,
                              std::size_t* taken) noexcept {
  // Writes all n bytes or none, leaving `used` alone on failure; that is what keeps the cut at a
  // whole unit. `room` counts from the start of out, not from `used`.
  auto put = [&](const char* p, std::size_t n) {
    if (used + n > room) return false;
    std::memcpy(out + used, p, n);
    used += n;
    return true;
  };
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char b = At(bytes, i);
    std::size_t n = 1;
    bool shown = true;
    if (b < 0x20 || b == 0x7F) {
      // The CR counts as taken although nothing is written for it.
      if (!is_path && b == '\r') { ++i; continue; }
      shown = !is_path && b == '\n';
    } else if (b == '\\') {
      if (is_path) {
        // Doubled, so that a backslash in the path can be told from one that starts an escape.
        if (!put("\\\\", 2)) break;
        ++i;
        continue;
      }
    } else if (b >= 0x80) {
      if (charset == TTerminalCharset::kAscii) shown = false;
      if (charset == TTerminalCharset::kUtf8) {
        n = ShowableUtf8(bytes, i);
        shown = n != 0;
        if (n == 0) n = 1;
      }
      if (charset == TTerminalCharset::kNative && native.IsLeadByte(b)) {
        // The pair goes out whole: its second byte may be "\\", "|" or "~",
        // and a lone lead byte would take the next byte as its second.
        shown = i + 1 < bytes.size() && native.IsTrailByte(At(bytes, i + 1));
        if (shown) n = 2;
      }
    }
    if (shown) {
      if (!put(bytes.data() + i, n)) break;
    } else {
      static constexpr char kShort[] = "abtnvfr";  // 7 to 13 as ls -b shows them
      char esc[4] = {'\\', 0, 0, 0};
      std::size_t len = 2;
      if (b >= 7 && b <= 13) {
        esc[1] = kShort[b - 7];
      } else {
        // Three octal digits, from the top two bits down: 0x1B gives 0, 3, 3 and so \033. A tab in
        // a path takes the branch above instead: 9 - 7 = 2 picks "t".
        esc[1] = static_cast<char>('0' + (b >> 6));
        esc[2] = static_cast<char>('0' + ((b >> 3) & 7));
        esc[3] = static_cast<char>('0' + (b & 7));
        len = 4;
      }
      if (!put(esc, len)) break;
    }
    i += n;
  }
  // After a cut, i stands at the first byte not written, so a caller can go on from there with a
  // fresh buffer.
  if (taken) *taken = i;
  return used;
}

}  // namespace linkfix
