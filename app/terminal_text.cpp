/*
 * Turns bytes into text a terminal can take, written into the caller's buffer without allocating.
 * CharsetOfLocale cuts the character set's name out of a locale name, and TNativeCharset::ForName
 * maps such a name to a kind and a code page. AppendForTerminal walks the input, asking
 * ShowableUtf8 or ShownAt for the length of a character that starts at 0x80 or above. A length of
 * 0 means the byte is escaped.
 */
#include "app/terminal_text.h"

#include <cstring>
#include <initializer_list>

namespace linkfix {
namespace {

unsigned char At(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// The length of the valid UTF-8 sequence at i that is no C1 control, or 0.
std::size_t ShowableUtf8(std::string_view s, std::size_t i) {
  unsigned char b = At(s, i);
  std::size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((At(s, i + k) & 0xC0) != 0x80) return 0;
  // The second byte narrows what the lead byte alone allows. C2 9B, for one, is U+009B, which a
  // terminal may take as the start of a control sequence.
  unsigned char c = At(s, i + 1);
  if (b == 0xC2 && c < 0xA0) return 0;                   // C1 controls
  if (b == 0xE0 && c < 0xA0) return 0;                   // overlong
  if (b == 0xED && c >= 0xA0) return 0;                  // surrogates
  if (b == 0xF0 && c < 0x90) return 0;                   // overlong
  if (b == 0xF4 && c >= 0x90) return 0;                  // beyond U+10FFFF
  return n;
}

}  // namespace

std::optional<TNativeCharset> TNativeCharset::ForName(std::string_view charset) {
  // Only `charset` is folded, so the names in the lists below must be in upper case to match.
  auto is = [&](std::string_view name) {
    if (charset.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = charset[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
      if (c != name[i]) return false;
    }
    return true;
  };
  auto any = [&](std::initializer_list<std::string_view> names) {
    for (std::string_view name : names)
      if (is(name)) return true;
    return false;
  };
  if (any({"SJIS", "SHIFT_JIS", "SHIFT-JIS", "CP932", "WINDOWS-31J", "MS_KANJI", "SHIFT_JISX0213"}))
    return TNativeCharset(TKind::kShiftJis, 932);
  if (any({"GBK", "CP936"})) return TNativeCharset(TKind::kDoubleByte, 936);
  if (any({"GB18030"})) return TNativeCharset(TKind::kGb18030, 936);
  if (any({"BIG5", "BIG5-HKSCS", "BIG5HKSCS", "CP950"})) return TNativeCharset(TKind::kDoubleByte, 950);
  if (any({"UHC", "CP949"})) return TNativeCharset(TKind::kDoubleByte, 949);
  // EUC's characters are pairs of bytes from 0xA1 up (in EUC-JP also 0x8E
  // and one such byte, or 0x8F and two): 936's pairs cover them all.
  if (any({"EUC-JP", "EUCJP", "UJIS", "EUC-JP-MS", "EUCJP-MS", "EUCJPMS", "EUC-JISX0213"}))
    return TNativeCharset(TKind::kEucJp, 936);
  if (any({"EUC-KR", "EUCKR", "EUC-CN", "EUCCN", "GB2312"})) return TNativeCharset(TKind::kEuc, 936);
  return std::nullopt;
}

std::size_t TNativeCharset::ShownAt(std::string_view s, std::size_t i) const noexcept {
  // The bound is tested before the byte is read, so a character cut off by the end of the text
  // fails the test.
  auto in = [&](std::size_t k, unsigned low, unsigned high) {
    return i + k < s.size() && At(s, i + k) >= low && At(s, i + k) <= high;
  };
  const unsigned char b = At(s, i);
  switch (kind_) {
    case TKind::kNone:
      return 0;
    case TKind::kEucJp:
      if (b == 0x8E) return in(1, 0xA1, 0xDF) ? 2 : 0;  // half-width kana
      if (b == 0x8F) return in(1, 0xA1, 0xFE) && in(2, 0xA1, 0xFE) ? 3 : 0;
      [[fallthrough]];
    case TKind::kEuc:
      return b >= 0xA1 && b <= 0xFE && in(1, 0xA1, 0xFE) ? 2 : 0;
    case TKind::kGb18030:
      // A digit as second byte marks the four-byte form, as in 81 30 81 30. Pairs have second
      // bytes from 0x40 up, so the code page decides them below.
      if (b >= 0x81 && b <= 0xFE && in(1, 0x30, 0x39)) return in(2, 0x81, 0xFE) && in(3, 0x30, 0x39) ? 4 : 0;
      [[fallthrough]];
    case TKind::kShiftJis:
    case TKind::kDoubleByte:
      // The pair goes out whole: its second byte may be "\\", "|" or "~",
      // and a lone lead byte would take the next byte as its second.
      if (code_page_.IsLeadByte(b)) return i + 1 < s.size() && code_page_.IsTrailByte(At(s, i + 1)) ? 2 : 0;
      // Shift-JIS alone has characters of one byte above 0x7F: half-width kana.
      return kind_ == TKind::kShiftJis && b >= 0xA1 && b <= 0xDF ? 1 : 0;
  }
  return 0;
}

std::string_view CharsetOfLocale(std::string_view locale) {
  std::size_t dot = locale.find('.');
  if (dot == std::string_view::npos) return {};
  std::string_view charset = locale.substr(dot + 1);
  // Without an "@", find gives npos and substr keeps the rest: "ja_JP.eucJP" gives "eucJP". The
  // result is a view into `locale` and lives no longer than its bytes.
  return charset.substr(0, charset.find('@'));
}

std::size_t AppendForTerminal(std::string_view bytes, TTerminalCharset charset, const TNativeCharset& native,
                              bool is_path, char* out, std::size_t used, std::size_t room,
                              std::size_t* taken) noexcept {
  // All or nothing: a piece that does not fit leaves `out` and `used` alone. The callers then
  // break before moving i, so i stays at the first byte not written.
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
      // A dropped CR still counts as taken, though it writes nothing.
      if (!is_path && b == '\r') { ++i; continue; }
      shown = !is_path && b == '\n';
    } else if (b == '\\') {
      if (is_path) {
        // Doubled, so that a real backslash before an "n" in a path differs from an escaped LF.
        if (!put("\\\\", 2)) break;
        ++i;
        continue;
      }
    } else if (b >= 0x80) {
      if (charset == TTerminalCharset::kAscii) shown = false;
      if (charset == TTerminalCharset::kUtf8) {
        n = ShowableUtf8(bytes, i);
        shown = n != 0;
        // Only this byte is escaped, and the next is judged afresh: E3 41 gives \343 and then "A".
        if (n == 0) n = 1;
      }
      if (charset == TTerminalCharset::kNative) {
        n = native.ShownAt(bytes, i);
        shown = n != 0;
        if (n == 0) n = 1;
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
        // Always three octal digits, so a digit that follows cannot be read as part of the escape:
        // 27 gives 0, 3, 3, so \033.
        esc[1] = static_cast<char>('0' + (b >> 6));
        esc[2] = static_cast<char>('0' + ((b >> 3) & 7));
        esc[3] = static_cast<char>('0' + (b & 7));
        len = 4;
      }
      if (!put(esc, len)) break;
    }
    i += n;
  }
  // Counts input bytes, not output bytes, so a caller can go on from there with the rest.
  if (taken) *taken = i;
  return used;
}

}  // namespace linkfix
