#include "ini/code_page.h"

#include "ini/cp932_fold_table.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace linkfix {
namespace {

unsigned char U(char c) { return static_cast<unsigned char>(c); }
char C(unsigned v) { return static_cast<char>(static_cast<unsigned char>(v)); }

// Single-byte ASCII letters, the one rule every code page shares.
bool AsciiUpper(char& c) {
  if (c >= 'a' && c <= 'z') { c = C(U(c) - 0x20u); return true; }
  return false;
}
bool AsciiLower(char& c) {
  if (c >= 'A' && c <= 'Z') { c = C(U(c) + 0x20u); return true; }
  return false;
}

// Windows-1252 upper-casing: ASCII, the three caron/ligature pairs, Latin-1
// letters E0-FE (not F7, the division sign) and y-diaeresis FF -> 9F.
char Upper1252(char c) {
  unsigned b = U(c);
  if (b >= 'a' && b <= 'z') return C(b - 0x20u);
  if (b == 0x9A || b == 0x9C || b == 0x9E) return C(b - 0x10u);
  if (b >= 0xE0 && b <= 0xFE && b != 0xF7) return C(b - 0x20u);
  if (b == 0xFF) return C(0x9F);
  return c;
}
char Lower1252(char c) {
  unsigned b = U(c);
  if (b >= 'A' && b <= 'Z') return C(b + 0x20u);
  if (b == 0x8A || b == 0x8C || b == 0x8E) return C(b + 0x10u);
  if (b >= 0xC0 && b <= 0xDE && b != 0xD7) return C(b + 0x20u);
  if (b == 0x9F) return C(0xFF);
  return c;
}

// A Shift-JIS double-byte character as the system upper-cases it (through
// Unicode and back): a pair that is no character becomes 81 45, letters
// become capitals, and a character with several codes comes back under the
// code the conversion prefers.
void UpperSjisPair(char* p) {
  unsigned lead = U(p[0]), trail = U(p[1]);
  int row = cp932::LeadIndex(lead);
  if (((cp932::kValid[row][trail >> 6] >> (trail & 63)) & 1) == 0) {
    p[0] = C(0x81);
    p[1] = C(0x45);
    return;
  }
  std::uint32_t from = (lead << 8) | trail;
  const std::uint32_t* end = std::end(cp932::kUpper);
  const std::uint32_t* hit = std::lower_bound(std::begin(cp932::kUpper), end, from << 16);
  if (hit != end && (*hit >> 16) == from) {
    p[0] = C(*hit >> 8 & 0xFF);
    p[1] = C(*hit & 0xFF);
  }
}

// The inverse for the letters alone (full-width Latin, Greek, Cyrillic),
// for lower-casing a title.
bool LowerSjisPair(unsigned lead, unsigned& trail) {
  if (lead == 0x82 && trail >= 0x60 && trail <= 0x79) { trail += 0x21; return true; }
  if (lead == 0x83 && trail >= 0x9F && trail <= 0xB6) { trail += 0x20; return true; }
  if (lead == 0x84 && trail >= 0x40 && trail <= 0x4E) { trail += 0x30; return true; }
  if (lead == 0x84 && trail >= 0x4F && trail <= 0x60) { trail += 0x31; return true; }
  return false;
}

// Length of the UTF-8 sequence at p (1 for anything malformed).
std::size_t Utf8Length(std::string_view text, std::size_t pos) {
  unsigned b = U(text[pos]);
  std::size_t want = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 1;
  if (b > 0xF4) want = 1;
  std::size_t n = 1;
  while (n < want && pos + n < text.size() && (U(text[pos + n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

TCodePage::TCodePage(unsigned id, Kind kind) : id_(id), kind_(kind), double_byte_(false) {
  auto lead_range = [this](unsigned lo, unsigned hi) {
    for (unsigned b = lo; b <= hi; ++b) lead_[b] = true;
    double_byte_ = true;
  };
  if (kind == Kind::kShiftJis) {
    lead_range(0x81, 0x9F);
    lead_range(0xE0, 0xFC);
  } else if (kind == Kind::kDbcsAsciiFold) {
    lead_range(0x81, 0xFE);
  }
}

TCodePage TCodePage::ForId(unsigned id) {
  switch (id) {
    case 932: return TCodePage(932, Kind::kShiftJis);
    case 936:
    case 949:
    case 950: return TCodePage(id, Kind::kDbcsAsciiFold);
    case 65001: return TCodePage(65001, Kind::kUtf8);
    default: return TCodePage(id == 0 ? 1252 : id, Kind::kSingle1252);
  }
}

TCodePage TCodePage::FromLocaleName(std::string_view locale) {
  // Only the language and territory matter: "ja_JP.UTF-8@x" -> "ja", "JP".
  std::size_t cut = locale.find_first_of(".@");
  std::string_view name = locale.substr(0, cut);
  std::string_view lang = name.substr(0, name.find('_'));
  std::string_view territory = name.find('_') == std::string_view::npos
                                   ? std::string_view() : name.substr(name.find('_') + 1);
  if (lang == "ja") return ForId(932);
  if (lang == "ko") return ForId(949);
  if (lang == "zh") return ForId(territory == "TW" || territory == "HK" ? 950 : 936);
  return ForId(1252);
}

std::size_t TCodePage::CharNext(std::string_view text, std::size_t pos) const {
  if (pos >= text.size() || text[pos] == '\0') return pos;
  if (kind_ == Kind::kUtf8) return pos + Utf8Length(text, pos);
  if (lead_[U(text[pos])] && pos + 1 < text.size() && text[pos + 1] != '\0') return pos + 2;
  return pos + 1;
}

void TCodePage::UpperInPlace(char* p, std::size_t n) const {
  // ASCII bytes are characters of their own in every code page here: the
  // common all-ASCII name needs no character stepping.
  std::size_t ascii = 0;
  for (; ascii < n && U(p[ascii]) < 0x80; ++ascii) AsciiUpper(p[ascii]);
  std::string_view text(p, n);
  for (std::size_t i = ascii; i < n;) {
    std::size_t next = CharNext(text, i);
    if (next == i) next = i + 1;  // a NUL is a character of its own here
    if (next - i == 1) {
      if (kind_ == Kind::kSingle1252) p[i] = Upper1252(p[i]);
      else AsciiUpper(p[i]);
    } else if (kind_ == Kind::kShiftJis && next - i == 2) {
      UpperSjisPair(p + i);
    }
    i = next;
  }
}

void TCodePage::LowerInPlace(char* p, std::size_t n) const {
  std::string_view text(p, n);
  for (std::size_t i = 0; i < n;) {
    std::size_t next = CharNext(text, i);
    if (next == i) next = i + 1;
    if (next - i == 1) {
      if (kind_ == Kind::kSingle1252) p[i] = Lower1252(p[i]);
      else AsciiLower(p[i]);
    } else if (kind_ == Kind::kShiftJis && next - i == 2) {
      unsigned trail = U(p[i + 1]);
      if (LowerSjisPair(U(p[i]), trail)) p[i + 1] = C(trail);
    }
    i = next;
  }
}

std::string TCodePage::FoldName(std::string_view name) const {
  std::string folded(name);
  UpperInPlace(folded.data(), folded.size());
  return folded;
}

bool TCodePage::FoldedEquals(std::string_view name, std::string_view folded) const {
  if (name.size() != folded.size()) return false;
  std::size_t i = 0;
  for (; i < name.size() && U(name[i]) < 0x80; ++i) {
    char c = name[i];
    AsciiUpper(c);
    if (c != folded[i]) return false;
  }
  if (i == name.size()) return true;
  return FoldName(name) == folded;
}

std::size_t TCodePage::FindSeparator(std::string_view line) const {
  for (std::size_t p = line.find('='); p != std::string_view::npos; p = line.find('=', p + 1)) {
    if (!double_byte_) return p;
    std::size_t run = 0;
    while (run < p && lead_[U(line[p - 1 - run])]) ++run;
    if (run % 2 == 0) return p;
  }
  return std::string_view::npos;
}

}  // namespace linkfix
