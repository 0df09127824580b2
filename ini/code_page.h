// The system's ANSI code page as the document and the command line see it:
// which bytes lead a double-byte character, where a character ends, and how
// names change case. A small value type; tests build one for any code page.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace linkfix {

class TCodePage {
 public:
  // Code pages with their own tables: 932 (Shift-JIS), 936, 949, 950, 1252,
  // and 65001 (UTF-8, for file names on Linux). Any other id behaves as 1252.
  static TCodePage ForId(unsigned id);
  // Maps a locale name (LC_ALL / LC_CTYPE / LANG style, e.g. "ja_JP.UTF-8")
  // to its ANSI code page: ja 932, ko 949, zh_TW/zh_HK 950, other zh 936,
  // anything else 1252.
  static TCodePage FromLocaleName(std::string_view locale);

  bool IsDoubleByte() const { return double_byte_; }
  bool IsLeadByte(unsigned char b) const { return lead_[b]; }
  // Whether b can stand second in a double-byte character; never in a
  // single-byte code page. A lead byte before any other byte makes no
  // character, though CharNext still steps over the two.
  bool IsTrailByte(unsigned char b) const;

  // Where the character starting at pos ends, as Windows CharNextA puts it:
  // a lead byte followed by a byte other than NUL takes two bytes; at the end
  // of the text or on a NUL it does not move.
  std::size_t CharNext(std::string_view text, std::size_t pos) const;

  // Upper-/lower-cases n bytes in place, one character at a time, keeping the
  // byte length. Upper-casing follows the system's CharUpperBuffA byte for
  // byte: in a double-byte code page a pair that is no character becomes the
  // default character, and where the result is shorter the rest of the
  // buffer keeps its bytes. FoldName is the upper-cased copy that name
  // matching compares.
  void UpperInPlace(char* p, std::size_t n) const;
  void LowerInPlace(char* p, std::size_t n) const;
  std::string FoldName(std::string_view name) const;
  // FoldName(name) == folded, without a copy for the usual ASCII name.
  // Inline: the lookups call it for every line they pass. Eight bytes at a
  // time; a name with any byte from 0x80 up (a lead byte, or a letter of
  // the code page's own) goes the slow road, which folds by characters.
  bool FoldedEquals(std::string_view name, std::string_view folded) const {
    const std::size_t n = name.size();
    if (n != folded.size()) return false;
    if (n <= 8) {
      const std::uint64_t w = ShortWord(name.data(), n);
      if ((w & kHigh) != 0) return FoldedEqualsSlow(name, folded);
      return FoldAscii(w) == ShortWord(folded.data(), n);
    }
    // Whole words, then the last eight bytes (which may overlap the words
    // before): every byte is looked at, none past the end.
    bool same = true;
    for (std::size_t i = 0;; i += 8) {
      const std::size_t at = i + 8 <= n ? i : n - 8;
      const std::uint64_t w = Word(name.data() + at);
      if ((w & kHigh) != 0) return FoldedEqualsSlow(name, folded);
      same = same && FoldAscii(w) == Word(folded.data() + at);
      if (at + 8 == n) return same;
    }
  }
  // The bytes of a and b are the same, for the short names of the lookups:
  // a word or two compared instead of a call.
  static bool SameBytes(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n <= 8) return ShortWord(a.data(), n) == ShortWord(b.data(), n);
    for (std::size_t i = 0;; i += 8) {
      const std::size_t at = i + 8 <= n ? i : n - 8;
      if (Word(a.data() + at) != Word(b.data() + at)) return false;
      if (at + 8 == n) return true;
    }
  }

  // The separator of a line: the first "=" that is not the second byte of a
  // double-byte character (a run of lead bytes of odd length before it).
  // Returns npos when the line has none.
  std::size_t FindSeparator(std::string_view line) const;

  // Words of a name, for compares a word at a time.
  static constexpr std::uint64_t kOnes = 0x0101010101010101u;
  static constexpr std::uint64_t kHigh = 0x80 * kOnes;
  static std::uint64_t Word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  // n <= 8 bytes as one word, read without going past them (two bytes
  // may be read twice: both sides of a compare are read alike). Bytes the
  // text has not are 0, which folds to itself.
  static std::uint64_t ShortWord(const char* p, std::size_t n) {
    if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      return lo | std::uint64_t{hi} << 32;
    }
    if (n == 0) return 0;
    const auto b = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    return b(0) | b(n / 2) << 8 | b(n - 1) << 16;
  }
  // Eight ASCII bytes upper-cased: "a" to "z" lose 0x20. Per byte, with no
  // carry between bytes as no byte is above 0x7F: x + 0x1F has its high
  // bit from "a" up, x + 0x05 from "{" up.
  static std::uint64_t FoldAscii(std::uint64_t w) {
    const std::uint64_t lower = ((w + 0x1F * kOnes) ^ (w + 0x05 * kOnes)) & kHigh;
    return w ^ (lower >> 2);
  }

 private:
  bool FoldedEqualsSlow(std::string_view name, std::string_view folded) const;

  enum class Kind : unsigned char { kSingle1252, kDoubleByte, kUtf8 };
  struct TFoldTable;
  TCodePage(unsigned id, Kind kind, const TFoldTable* fold = nullptr);
  void UpperDoubleByte(char* p, std::size_t n) const;

  unsigned id_;
  Kind kind_;
  const TFoldTable* fold_;
  bool double_byte_;
  std::array<bool, 256> lead_{};
};

}  // namespace linkfix
