// Code-page behaviour: lead bytes, CharNext and case folding, following what
// the system does for code pages 932, 936, 949, 950 and 1252.
#include <gtest/gtest.h>

#include "ini/code_page.h"
#include "tests/document_support.h"

namespace linkfix {
namespace {

using namespace std::string_view_literals;

TEST(CodePage, LocaleNamesMapToAnsiCodePages) {
  const struct { const char* locale; unsigned id; } kCases[] = {
      {"ja_JP.UTF-8", 932}, {"ja_JP.SJIS", 932}, {"ja", 932},       {"ko_KR.UTF-8", 949},
      {"zh_TW.UTF-8", 950}, {"zh_HK", 950},      {"zh_CN.GB18030", 936}, {"zh_SG", 936},
      {"en_US.UTF-8", 1252}, {"C", 1252},        {"C.UTF-8", 1252},  {"", 1252},
      {"POSIX", 1252},       {"jam_JM", 1252},
  };
  for (const auto& c : kCases) EXPECT_TRUE(SameCodePage(TCodePage::FromLocaleName(c.locale), TCodePage::ForId(c.id))) << c.locale;
}

TEST(CodePage, ShiftJisLeadBytes) {
  TCodePage cp = TCodePage::ForId(932);
  for (unsigned b = 0; b < 256; ++b) {
    bool lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    EXPECT_EQ(cp.IsLeadByte(static_cast<unsigned char>(b)), lead) << b;
  }
  TCodePage latin = TCodePage::ForId(1252);
  for (unsigned b = 0; b < 256; ++b) EXPECT_FALSE(latin.IsLeadByte(static_cast<unsigned char>(b)));
}

// Successive CharNext offsets from the start of each buffer (observed
// behaviour of the system's CharNextA; the NUL is part of the buffer).
TEST(CodePage, CharNextStepsLikeTheSystem) {
  const struct { const char* name; std::string_view bytes; std::vector<std::size_t> sjis, latin; } kCases[] = {
      {"1 ascii", std::string_view("ab\0", 3), {1, 2, 2}, {1, 2, 2}},
      {"2 lead+NUL", std::string_view("\x82\0x\0", 4), {1, 1}, {1, 1}},
      {"3 lead-at-end", std::string_view("a\x82\0", 3), {1, 2, 2}, {1, 2, 2}},
      {"4 valid-pair", std::string_view("\x82\xA0" "a\0", 4), {2, 3, 3}, {1, 2, 3, 3}},
      {"5 two-pairs", std::string_view("\x83\x62\x83\x5E\0", 5), {2, 4, 4}, {1, 2, 3, 4, 4}},
      {"6 lead+ascii-trail", std::string_view("\x81\x41\0", 3), {2, 2}, {1, 2, 2}},
      {"7 lead+space", std::string_view("\x82\x20z\0", 4), {2, 3, 3}, {1, 2, 3, 3}},
      {"8 lead+lead", std::string_view("\x82\x82\xA0\0", 4), {2, 3, 3}, {1, 2, 3, 3}},
      {"9 halfwidth-kana", std::string_view("\xB1\xB2\0", 3), {1, 2, 2}, {1, 2, 2}},
      {"10 5C-trail", std::string_view("\x83\x5C\x5C\0", 4), {2, 3, 3}, {1, 2, 3, 3}},
      {"11 0x80", std::string_view("\x80" "a\0", 3), {1, 2, 2}, {1, 2, 2}},
      {"12 0xA0", std::string_view("\xA0" "a\0", 3), {1, 2, 2}, {1, 2, 2}},
      {"13 0xFD", std::string_view("\xFD" "a\0", 3), {1, 2, 2}, {1, 2, 2}},
  };
  for (const auto& c : kCases) {
    for (auto [id, want] : {std::pair{932u, c.sjis}, std::pair{1252u, c.latin}}) {
      TCodePage cp = TCodePage::ForId(id);
      std::vector<std::size_t> got;
      std::size_t pos = 0;
      for (std::size_t i = 0; i < want.size(); ++i) got.push_back(pos = cp.CharNext(c.bytes, pos));
      EXPECT_EQ(got, want) << c.name << " cp" << id;
    }
  }
}

std::string Upper(unsigned id, std::string s) {
  TCodePage::ForId(id).UpperInPlace(s.data(), s.size());
  return s;
}

TEST(CodePage, ShiftJisFoldsSingleByteLettersOnly) {
  for (unsigned b = 0; b < 256; ++b) {
    bool lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    if (lead) continue;
    std::string one(1, static_cast<char>(b));
    unsigned want = (b >= 'a' && b <= 'z') ? b - 0x20 : b;
    EXPECT_EQ(static_cast<unsigned char>(Upper(932, one)[0]), want) << b;
  }
}

// Double-byte lower-case letters and their capitals under code page 932.
TEST(CodePage, ShiftJisFoldsDoubleByteLetters) {
  const struct { const char* what; unsigned lead, first, last, up_lead, up_first; } kRanges[] = {
      {"full-width Latin", 0x82, 0x81, 0x9A, 0x82, 0x60},
      {"Greek", 0x83, 0xBF, 0xD6, 0x83, 0x9F},
      {"Cyrillic a-n", 0x84, 0x70, 0x7E, 0x84, 0x40},
      {"Cyrillic o-ya", 0x84, 0x80, 0x91, 0x84, 0x4F},
      {"small roman, IBM", 0xFA, 0x40, 0x49, 0x87, 0x54},
      {"small roman, NEC-selected", 0xEE, 0xEF, 0xF8, 0x87, 0x54},
  };
  for (const auto& r : kRanges) {
    for (unsigned t = r.first; t <= r.last; ++t) {
      std::string in{static_cast<char>(r.lead), static_cast<char>(t)};
      std::string want{static_cast<char>(r.up_lead), static_cast<char>(r.up_first + (t - r.first))};
      EXPECT_EQ(Upper(932, in), want) << r.what << " " << t;
    }
  }
}

// What the system's upper-casing does to a byte 80-FF followed by "a"
// (observed under code page 932): a single byte lets the "a" change; a pair
// that is no character becomes 81 45; a character with a preferred code
// elsewhere moves there.
TEST(CodePage, ShiftJisFoldsPairsThroughTheSystemTable) {
  const struct { unsigned first, last; std::string_view out; } kRows[] = {
      /* 1 */ {0x80, 0x80, "\x80" "A"},     /* 2 */ {0x81, 0x83, ""},
      /* 3 */ {0x84, 0x86, "\x81\x45"},    /* 4 */ {0x87, 0x87, ""},
      /* 5 */ {0x88, 0x88, "\x81\x45"},    /* 6 */ {0x89, 0x9F, ""},
      /* 7 */ {0xA0, 0xDF, "A"},            /* 8 */ {0xE0, 0xEA, ""},
      /* 9 */ {0xEB, 0xEC, "\x81\x45"},    /* 10 */ {0xED, 0xED, "\xFA\x7D"},
      /* 11 */ {0xEE, 0xEE, "\xFB\x7D"},   /* 12 */ {0xEF, 0xEF, "\x81\x45"},
      /* 13 */ {0xF0, 0xFB, ""},            /* 14 */ {0xFC, 0xFC, "\x81\x45"},
      /* 15 */ {0xFD, 0xFF, "A"},
  };
  for (const auto& r : kRows) {
    for (unsigned b = r.first; b <= r.last; ++b) {
      std::string in{static_cast<char>(b), 'a'};
      std::string want = r.out.empty() ? in : r.out == "A" ? std::string{static_cast<char>(b), 'A'} : std::string(r.out);
      EXPECT_EQ(Upper(932, in), want) << std::hex << b;
    }
  }
  const struct { std::string_view in, out; } kOthers[] = {
      {"\x84\x7F", "\x81\x45"},                                  // unassigned, between the Cyrillic runs
      {"\x83\x62", "\x83\x62"},                                  // katakana small tsu: trail 62 stays
      {"\x83\x5C", "\x83\x5C"},                                  // katakana so, trail 5C
      {"\x82\x60", "\x82\x60"},                                  // already a capital
      {"ab\x82\x81" "c\x83\xBF" "z", "AB\x82\x60" "C\x83\x9F" "Z"},  // mixed
      {"ab\x82", "AB\x82"},                                      // stray lead byte at the end
      {"\x82\x20" "a", "\x81\x45" "A"},                            // lead byte and an invalid trail
      {"\xB1" "a", "\xB1" "A"},                                  // half-width kana is single-byte
      {"\xFD\xFE\xFF", "\xFD\xFE\xFF"},
      {"a\xE9\xFF\xB5\xDF\x9A", "A\x81\x45\xB5\xDF\x9A"},        // Latin-1 bytes read as Shift-JIS
      {"\x87\x90", "\x81\xE0"},                                  // NEC row 13 duplicate of a JIS character
      {"\xFA\x54", "\x81\xCA"},                                  // IBM duplicate of a JIS character
      {"\x88\x9F", "\x88\x9F"},                                  // an ordinary kanji
  };
  for (const auto& c : kOthers) EXPECT_EQ(Upper(932, std::string(c.in)), c.out);
}

// The Chinese and Korean code pages, byte for byte as CharUpperBuffA gives
// them (measured under Wine): full-width, Greek and Cyrillic letters change;
// a pair that is no character, or a lead byte alone, becomes "?", and since
// that is shorter the last byte of the buffer keeps its old value; a capital
// the code page cannot hold becomes "?", or the small letter's own code
// where the system has a fallback; of two codes the preferred one comes back.
TEST(CodePage, ChineseAndKoreanFoldLikeTheSystem) {
  const struct { unsigned id; std::string_view in, out; } kCases[] = {
      {936, "\xA3\xE1", "\xA3\xC1"},                          // full-width a
      {936, "\xA6\xC1", "\xA6\xA1"},                          // alpha
      {936, "\xA7\xD1", "\xA7\xA1"},                          // Cyrillic a
      {936, "\x81\x7F" "a", "?Aa"},                            // no character; the tail stays
      {936, "ab\x81", "AB?"},                                   // lead byte alone at the end
      {936, std::string_view("\x81\0abc", 5), std::string_view("?\0ABC", 5)},
      {936, "\xA3\xE1\xA8\xBB" "a", "\xA3\xC1?Aa"},            // script alpha: no capital in 936
      {936, "\xA8\xA1", "\xA8\xA1"},                          // a with macron keeps its code
      {949, "\xA3\xE1", "\xA3\xC1"},
      {949, "\xA5\xE1", "\xA5\xC1"},
      {949, "\xAC\xD1", "\xAC\xA1"},
      {949, "\xC9\x61" "b", "?Bb"},
      {949, "\xA9\xA2\xA9\xA5", "\xA9\xA2\xA9\xA5"},        // d with stroke, dotless i
      {950, "\xA2\xE9", "\xA2\xCF"},
      {950, "a\xA3\x5C" "b", "A\xA3\x44" "B"},                 // alpha, whose trail byte is 5C
      {950, "\xA2\xCC\xA2\xCC", "\xA4\x51\xA4\x51"},          // the preferred code of a duplicate
      {950, "\xC9\x61" "b", "\xC9\x61" "B"},                   // an ordinary character
      {950, "\xC8\x40", "\xC8\x40"},                           // user-defined area
  };
  for (const auto& c : kCases) EXPECT_EQ(Upper(c.id, std::string(c.in)), c.out) << c.id << " " << c.in;
}

// What the system's upper-casing does under code page 1252 (observed): the
// single bytes that change, each alone in its buffer; every other byte stays.
TEST(CodePage, Latin1252FoldsLikeTheSystem) {
  const struct { unsigned char in, out; } kChanged[] = {
      {0x61, 0x41}, {0x62, 0x42}, {0x63, 0x43}, {0x64, 0x44}, {0x65, 0x45}, {0x66, 0x46}, {0x67, 0x47}, {0x68, 0x48},
      {0x69, 0x49}, {0x6A, 0x4A}, {0x6B, 0x4B}, {0x6C, 0x4C}, {0x6D, 0x4D}, {0x6E, 0x4E}, {0x6F, 0x4F}, {0x70, 0x50},
      {0x71, 0x51}, {0x72, 0x52}, {0x73, 0x53}, {0x74, 0x54}, {0x75, 0x55}, {0x76, 0x56}, {0x77, 0x57}, {0x78, 0x58},
      {0x79, 0x59}, {0x7A, 0x5A}, {0x9A, 0x8A}, {0x9C, 0x8C}, {0x9E, 0x8E}, {0xE0, 0xC0}, {0xE1, 0xC1}, {0xE2, 0xC2},
      {0xE3, 0xC3}, {0xE4, 0xC4}, {0xE5, 0xC5}, {0xE6, 0xC6}, {0xE7, 0xC7}, {0xE8, 0xC8}, {0xE9, 0xC9}, {0xEA, 0xCA},
      {0xEB, 0xCB}, {0xEC, 0xCC}, {0xED, 0xCD}, {0xEE, 0xCE}, {0xEF, 0xCF}, {0xF0, 0xD0}, {0xF1, 0xD1}, {0xF2, 0xD2},
      {0xF3, 0xD3}, {0xF4, 0xD4}, {0xF5, 0xD5}, {0xF6, 0xD6}, {0xF8, 0xD8}, {0xF9, 0xD9}, {0xFA, 0xDA}, {0xFB, 0xDB},
      {0xFC, 0xDC}, {0xFD, 0xDD}, {0xFE, 0xDE}, {0xFF, 0x9F},
  };
  for (unsigned b = 0; b < 256; ++b) {
    unsigned want = b;
    for (const auto& c : kChanged)
      if (c.in == b) want = c.out;
    EXPECT_EQ(static_cast<unsigned char>(Upper(1252, std::string(1, static_cast<char>(b)))[0]), want) << std::hex << b;
  }
  // Every byte is a character of its own: Shift-JIS trail bytes change, and
  // neither lead bytes nor NUL hold anything back.
  const struct { std::string_view in, out; } kBuffers[] = {
      {"\x82\x81"sv, "\x82\x81"sv},
      {"\x83\xBF"sv, "\x83\xBF"sv},
      {"\x84\x70"sv, "\x84\x50"sv},
      {"\xFA\x40"sv, "\xDA\x40"sv},
      {"\xEE\xEF"sv, "\xCE\xCF"sv},
      {"\x83\x62"sv, "\x83\x42"sv},
      {"\x83\x5C"sv, "\x83\x5C"sv},
      {"\x61\x62\x82\x81\x63\x83\xBF\x7A"sv, "\x41\x42\x82\x81\x43\x83\xBF\x5A"sv},
      {"\x61\x62\x82"sv, "\x41\x42\x82"sv},
      {"\x82\x00\x61"sv, "\x82\x00\x41"sv},
      {"\x82\x20\x61"sv, "\x82\x20\x41"sv},
      {"\xFD\xFE\xFF"sv, "\xDD\xDE\x9F"sv},
      {"\x61\xE9\xFF\xB5\xDF\x9A"sv, "\x41\xC9\x9F\xB5\xDF\x8A"sv},
  };
  for (const auto& c : kBuffers) EXPECT_EQ(Upper(1252, std::string(c.in)), c.out);
}

TEST(CodePage, LowerUndoesUpperForLetters) {
  TCodePage cp = TCodePage::ForId(932);
  std::string lower = "abc\x82\x81\x82\x9A\x83\xBF\x83\xD6\x84\x70\x84\x91xyz";
  std::string s = cp.FoldName(lower);
  cp.LowerInPlace(s.data(), s.size());
  EXPECT_EQ(s, lower);
}

// FoldedEquals reads a name a word at a time and sends any name with a byte
// from 0x80 up to the fold by characters: held against FoldName itself, for
// every byte at every position of names around the word borders, in every
// code page, against the name's own fold, the unchanged name's and a fold
// one letter case off.
TEST(CodePage, FoldedEqualsIsFoldNameCompared) {
  // Letters of both cases and the bytes beside the letter ranges.
  const std::string_view kBase = "aZ@[`{mQ0~bY zA_cX";
  for (unsigned id : {932u, 936u, 949u, 950u, 1252u, 65001u}) {
    const TCodePage cp = TCodePage::ForId(id);
    for (std::size_t n = 0; n <= kBase.size(); ++n) {
      const std::string base(kBase.substr(0, n));
      const std::string base_folded = cp.FoldName(base);
      EXPECT_TRUE(cp.FoldedEquals(base, base_folded)) << id << " " << n;
      EXPECT_FALSE(cp.FoldedEquals(base + "a", base_folded)) << id << " " << n;
      for (std::size_t pos = 0; pos < n; ++pos) {
        for (unsigned b = 0; b < 256; ++b) {
          std::string name = base;
          name[pos] = static_cast<char>(b);
          const std::string folded = cp.FoldName(name);
          std::string off = folded;
          off[pos] = static_cast<char>(off[pos] ^ 0x20);
          for (const std::string& f : {folded, base_folded, off})
            ASSERT_EQ(cp.FoldedEquals(name, f), cp.FoldName(name) == f) << id << " n=" << n << " pos=" << pos << " b=" << b;
        }
      }
    }
  }
}

TEST(CodePage, SameBytesIsEquality) {
  const std::string base = "abcdefghijklmnopqrs";
  for (std::size_t n = 0; n <= base.size(); ++n) {
    const std::string a = base.substr(0, n);
    EXPECT_TRUE(TCodePage::SameBytes(a, a));
    EXPECT_FALSE(TCodePage::SameBytes(a, a + "t"));
    for (std::size_t pos = 0; pos < n; ++pos) {
      for (char d : {'\x01', '\x20', '\x80'}) {
        std::string b = a;
        b[pos] = static_cast<char>(b[pos] ^ d);
        EXPECT_FALSE(TCodePage::SameBytes(a, b)) << n << " " << pos << " " << int{d};
      }
    }
  }
}

TEST(CodePage, SeparatorSkipsEqualsAfterOddLeadRun) {
  TCodePage sjis = TCodePage::ForId(932), latin = TCodePage::ForId(1252);
  const struct { std::string_view line; std::size_t sjis, latin; } kCases[] = {
      {"a=b", 1, 1},
      {"\x82=x=y", 3, 1},          // one lead byte before "=": a trail byte
      {"\x82\x82=x", 2, 2},        // two lead bytes: a whole character, then "="
      {"\x82\x82\x82=x=", 5, 3},   // three: the first "=" is a trail byte
      {"a\x82=", std::string_view::npos, 2},
      {"=v", 0, 0},
      {"novalue", std::string_view::npos, std::string_view::npos},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(sjis.FindSeparator(c.line), c.sjis);
    EXPECT_EQ(latin.FindSeparator(c.line), c.latin);
  }
}

}  // namespace
}  // namespace linkfix
