// The system's ANSI code page as the document and the command line see it:
// which bytes lead a double-byte character, where a character ends, and how
// names change case. A small value type; tests build one for any code page.
#pragma once

#include <array>
#include <cstddef>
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
  // Inline: the lookups call it for every line they pass.
  bool FoldedEquals(std::string_view name, std::string_view folded) const {
    if (name.size() != folded.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (static_cast<unsigned char>(c) >= 0x80) return FoldedEqualsSlow(name, folded);
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
      if (c != folded[i]) return false;
    }
    return true;
  }

  // The separator of a line: the first "=" that is not the second byte of a
  // double-byte character (a run of lead bytes of odd length before it).
  // Returns npos when the line has none.
  std::size_t FindSeparator(std::string_view line) const;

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
