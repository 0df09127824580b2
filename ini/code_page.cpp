#include "ini/code_page.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "ini/cp932_fold_table.h"
#include "ini/cp936_fold_table.h"
#include "ini/cp949_fold_table.h"
#include "ini/cp950_fold_table.h"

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

// A double-byte code page's characters as the system upper-cases them:
// generated tables (tools/gen_fold_tables.py).
struct TCodePage::TFoldTable {
  unsigned char lead_ranges[2][2];
  int (*lead_index)(unsigned);
  const std::uint64_t (*valid)[4];
  const std::uint32_t* upper;
  std::size_t upper_size;
  unsigned default_code;
  unsigned default_length;

  bool IsCharacter(unsigned lead, unsigned trail) const {
    return (valid[lead_index(lead)][trail >> 6] >> (trail & 63)) & 1;
  }
  // The code a character comes back as: (from << 16) | to, `to` below 0x100
  // being a single byte.
  unsigned UpperOf(unsigned code) const {
    const std::uint32_t* end = upper + upper_size;
    const std::uint32_t* hit = std::lower_bound(upper, end, std::uint32_t{code} << 16);
    return hit != end && (*hit >> 16) == code ? (*hit & 0xFFFF) : code;
  }
};

#define LINKFIX_FOLD_TABLE(ns, lo1, hi1, lo2, hi2) \
  {{{lo1, hi1}, {lo2, hi2}}, ns::LeadIndex, ns::kValid, ns::kUpper, std::size(ns::kUpper), ns::kDefault, ns::kDefaultLength}

TCodePage::TCodePage(unsigned id, Kind kind, const TFoldTable* fold)
    : id_(id), kind_(kind), fold_(fold), double_byte_(false) {
  if (fold) {
    for (const auto& range : fold->lead_ranges)
      for (unsigned b = range[0]; b != 0 && b <= range[1]; ++b) lead_[b] = true;
    double_byte_ = true;
  }
}

TCodePage TCodePage::ForId(unsigned id) {
  static constexpr TFoldTable k932 = LINKFIX_FOLD_TABLE(cp932, 0x81, 0x9F, 0xE0, 0xFC);
  static constexpr TFoldTable k936 = LINKFIX_FOLD_TABLE(cp936, 0x81, 0xFE, 0, 0);
  static constexpr TFoldTable k949 = LINKFIX_FOLD_TABLE(cp949, 0x81, 0xFE, 0, 0);
  static constexpr TFoldTable k950 = LINKFIX_FOLD_TABLE(cp950, 0x81, 0xFE, 0, 0);
#undef LINKFIX_FOLD_TABLE
  switch (id) {
    case 932: return TCodePage(932, Kind::kDoubleByte, &k932);
    case 936: return TCodePage(936, Kind::kDoubleByte, &k936);
    case 949: return TCodePage(949, Kind::kDoubleByte, &k949);
    case 950: return TCodePage(950, Kind::kDoubleByte, &k950);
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

bool TCodePage::IsTrailByte(unsigned char b) const {
  if (!double_byte_) return false;
  switch (id_) {
    case 932: return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC);
    case 949: return (b >= 0x41 && b <= 0x5A) || (b >= 0x61 && b <= 0x7A) || (b >= 0x81 && b <= 0xFE);
    case 950: return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE);
    default: return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE);  // 936
  }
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
  if (ascii == n) return;
  if (kind_ == Kind::kDoubleByte) {
    UpperDoubleByte(p + ascii, n - ascii);
    return;
  }
  std::string_view text(p, n);
  for (std::size_t i = ascii; i < n;) {
    std::size_t next = CharNext(text, i);
    if (next == i) next = i + 1;  // a NUL is a character of its own here
    if (next - i == 1) {
      if (kind_ == Kind::kSingle1252) p[i] = Upper1252(p[i]);
      else AsciiUpper(p[i]);
    }
    i = next;
  }
}

// As the system does it: the bytes are read as characters (a lead byte
// takes the next byte unless that is NUL or missing; a pair that is no
// character, and a lead byte alone, read as the default character), each is
// upper-cased, and the results are written from the start while whole ones
// fit. A result may be shorter than what it came from; the rest of the
// buffer then keeps its old bytes.
void TCodePage::UpperDoubleByte(char* p, std::size_t n) const {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    unsigned b = U(p[i]);
    unsigned code = b;
    unsigned length = 1;
    if (lead_[b]) {
      if (i + 1 < n && p[i + 1] != '\0') {
        unsigned pair = (b << 8) | U(p[i + 1]);
        code = fold_->IsCharacter(b, U(p[i + 1])) ? fold_->UpperOf(pair) : fold_->default_code;
        i += 2;
      } else {
        code = fold_->default_code;
        i += 1;
      }
      length = code > 0xFF ? 2 : 1;
    } else {
      if (b >= 'a' && b <= 'z') code = b - 0x20u;
      i += 1;
    }
    if (out.size() + length > n) break;
    if (length == 2) out.push_back(C(code >> 8));
    out.push_back(C(code & 0xFF));
  }
  std::memcpy(p, out.data(), out.size());
}

void TCodePage::LowerInPlace(char* p, std::size_t n) const {
  std::string_view text(p, n);
  for (std::size_t i = 0; i < n;) {
    std::size_t next = CharNext(text, i);
    if (next == i) next = i + 1;
    if (next - i == 1) {
      if (kind_ == Kind::kSingle1252) p[i] = Lower1252(p[i]);
      else AsciiLower(p[i]);
    } else if (id_ == 932 && next - i == 2) {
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

bool TCodePage::FoldedEqualsSlow(std::string_view name, std::string_view folded) const {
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
