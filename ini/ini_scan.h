// Finding bytes in the loaded text 16 and 64 at a time, as bit masks (bit i
// for byte p[i]), and the plain lines among them. ScanShortLine and
// ScanWindow restate, for plain lines only, what the line rules
// (ini/ini_lines.h) say of them: a header, a comment, a blank at an end or
// beside the "=", a CR LF break. They hand every other line on to the rules.
//
// Built with LINKFIX_SCALAR (the CMake option of that name), or where the
// processor has no SSE2, every mask is made a byte at a time: the same
// results, so that the tests can check both roads.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(LINKFIX_SCALAR)
#define LINKFIX_SSE2 1
#include <emmintrin.h>
#endif

namespace linkfix::internal {

// The byte that splits a key line into its name and value: the first one
// of the line (a stored line too is name, separator, value). Where a name
// ends in a stray lead byte, matching a key looks for it by the code page's
// rule instead (TCodePage::FindSeparator).
inline constexpr char kKeySeparator = '=';

// A byte the load trims: 0x20 or less (space, TAB, CR, LF, NUL and every
// other control byte).
inline bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Bits a to b - 1 of a 64-bit mask (a <= b <= 64).
inline std::uint64_t Range(unsigned a, unsigned b) {
  const std::uint64_t below_b = b >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << b) - 1;
  const std::uint64_t below_a = a >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << a) - 1;
  return below_b & ~below_a;
}

// The highest set bit's index; m must not be 0.
inline unsigned HighestBit(std::uint64_t m) { return 63u - static_cast<unsigned>(std::countl_zero(m)); }

// ---- 16 bytes: one short line -------------------------------------------------

struct TMasks16 {
  std::uint32_t stop;   // CR, LF or NUL: where a line may end
  std::uint32_t eq;     // "="
  std::uint32_t blank;  // a byte of 0x20 or less (CR, LF and NUL too)
};

inline TMasks16 Masks16(const char* p) {
#if defined(LINKFIX_SSE2)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i stop = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
      _mm_cmpeq_epi8(v, _mm_setzero_si128()));
  const __m128i eq = _mm_cmpeq_epi8(v, _mm_set1_epi8(kKeySeparator));
  // max(v, 0x20) == 0x20 exactly when v <= 0x20, unsigned.
  const __m128i blank = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x20)), _mm_set1_epi8(0x20));
  return {static_cast<std::uint32_t>(_mm_movemask_epi8(stop)), static_cast<std::uint32_t>(_mm_movemask_epi8(eq)),
          static_cast<std::uint32_t>(_mm_movemask_epi8(blank))};
#else
  TMasks16 m{0, 0, 0};
  for (unsigned i = 0; i < 16; ++i) {
    const char c = p[i];
    if (c == '\r' || c == '\n' || c == 0) m.stop |= 1u << i;
    if (c == kKeySeparator) m.eq |= 1u << i;
    if (IsBlank(c)) m.blank |= 1u << i;
  }
  return m;
#endif
}

// ---- 64 bytes: a window of whole lines ---------------------------------------

struct TMasks64 {
  std::uint64_t cr;         // CR
  std::uint64_t lf;         // LF
  std::uint64_t nul;        // NUL
  std::uint64_t eq;         // "="
  std::uint64_t blank;      // a byte of 0x20 or less (CR, LF and NUL too)
  std::uint64_t open;       // "["
  std::uint64_t close;      // "]"
  std::uint64_t semicolon;  // ";"
};

inline TMasks64 Masks64(const char* p) {
  TMasks64 m{};
#if defined(LINKFIX_SSE2)
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), zero = _mm_setzero_si128(),
                eq = _mm_set1_epi8(kKeySeparator), sp = _mm_set1_epi8(0x20), open = _mm_set1_epi8('['),
                close = _mm_set1_epi8(']'), semi = _mm_set1_epi8(';');
  for (unsigned k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    auto bits = [&](__m128i x) {
      return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(x))) << (16 * k);
    };
    m.cr |= bits(_mm_cmpeq_epi8(v, cr));
    m.lf |= bits(_mm_cmpeq_epi8(v, lf));
    m.nul |= bits(_mm_cmpeq_epi8(v, zero));
    m.eq |= bits(_mm_cmpeq_epi8(v, eq));
    m.blank |= bits(_mm_cmpeq_epi8(_mm_max_epu8(v, sp), sp));
    m.open |= bits(_mm_cmpeq_epi8(v, open));
    m.close |= bits(_mm_cmpeq_epi8(v, close));
    m.semicolon |= bits(_mm_cmpeq_epi8(v, semi));
  }
#else
  for (unsigned i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    const char c = p[i];
    if (c == '\r') m.cr |= bit;
    if (c == '\n') m.lf |= bit;
    if (c == 0) m.nul |= bit;
    if (c == kKeySeparator) m.eq |= bit;
    if (IsBlank(c)) m.blank |= bit;
    if (c == '[') m.open |= bit;
    if (c == ']') m.close |= bit;
    if (c == ';') m.semicolon |= bit;
  }
#endif
  return m;
}

// ---- a long line ------------------------------------------------------------------

inline constexpr std::size_t kNoEq = ~std::size_t{0};

// The first CR, LF or NUL at or after i, or size; `eq` receives the first
// "=" before it, or kNoEq.
inline std::size_t FindStop(const char* text, std::size_t i, std::size_t size, std::size_t& eq) {
  eq = kNoEq;
#if defined(LINKFIX_SSE2)
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), zero = _mm_setzero_si128(),
                equals = _mm_set1_epi8(kKeySeparator);
  while (size - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const auto stops = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, zero))));
    if (eq == kNoEq) {
      auto e = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, equals)));
      if (stops != 0) e &= (stops & (0u - stops)) - 1;  // only those before the stop
      if (e != 0) eq = i + static_cast<std::size_t>(std::countr_zero(e));
    }
    if (stops != 0) return i + static_cast<std::size_t>(std::countr_zero(stops));
    i += 16;
  }
#endif
  for (; i < size; ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n' || c == 0) return i;
    if (c == kKeySeparator && eq == kNoEq) eq = i;
  }
  return i;
}


// ---- plain lines: those that need no rule to be read ------------------------
//
// A plain line ends in a break within reach, holds no NUL, has no blank as
// its first or last byte, is no comment, and has no blank beside the "="
// that splits it; when it begins with "[" and ends with "]" (a header) its
// name has no blank at either end. Every other line goes to the line rules
// (ini/ini_lines.h), which decide what it is.

// One line that ends within the 16 bytes at p.
struct TShortLine {
  unsigned len;   // its bytes, the break left out
  unsigned next;  // where the next line begins
  unsigned eq;    // its first "=", or len when it has none
  bool crlf;      // ended by CR LF
  bool header;    // "[" ... "]"
};

enum class TShort {
  kNone,   // no CR or LF among the 16 bytes, or a NUL first: the rule cuts the line
  kCut,    // the line is cut (`l` says where) but not plain: the rule reads it
  kPlain,  // the line is cut and plain
};

// The line at p, when it ends within 16 bytes; avail, the bytes from p to
// the text's end, is at least 16.
inline TShort ScanShortLine(const char* p, std::size_t avail, TShortLine& l) {
  const TMasks16 m = Masks16(p);
  if (m.stop == 0) return TShort::kNone;
  const unsigned len = static_cast<unsigned>(std::countr_zero(m.stop));
  if (p[len] == 0) return TShort::kNone;
  const std::uint32_t in = (1u << len) - 1;
  const std::uint32_t eqs = m.eq & in;
  l.len = len;
  l.crlf = p[len] == '\r' && len + 1 < avail && p[len + 1] == '\n';
  l.next = len + (l.crlf ? 2 : 1);
  l.eq = eqs != 0 ? static_cast<unsigned>(std::countr_zero(eqs)) : len;
  l.header = false;
  if (len == 0) return TShort::kPlain;  // an empty line
  const std::uint32_t blank = m.blank & in;
  if ((blank & (1u | (1u << (len - 1)))) != 0) return TShort::kCut;  // a blank first or last byte
  if (p[0] == ';') return TShort::kCut;                              // a comment
  if (p[0] == '[' && p[len - 1] == ']') {
    // A header: its name, between the brackets, must need no trimming.
    l.header = true;
    return (blank & ((1u << 1) | (1u << (len - 2)))) == 0 ? TShort::kPlain : TShort::kCut;
  }
  if (eqs != 0 && (blank & ((1u << l.eq) >> 1 | (1u << l.eq) << 1)) != 0) return TShort::kCut;  // a blank beside "="
  return TShort::kPlain;
}

// The whole lines of a 64-byte window that begins at a line's start: bits
// of the window, as far as its last LF.
struct TWindow {
  unsigned whole;            // bytes up to and with the last LF; 0: no LF
  std::uint64_t starts;      // each line's first byte, as long as every break before is CR LF
  std::uint64_t ends;        // the CR of each CR LF
  std::uint64_t empty;       // the starts of empty lines (a start that is a CR)
  std::uint64_t open_first;  // the starts that are "["
  std::uint64_t close_last;  // a "]" that is its line's last byte
  std::uint64_t not_plain;   // the bytes that make their line not plain
  // The starts of lines that are plain but for a blank beside their first
  // "=": key lines, not in the saved form (the rule's word on them, known
  // here without reading them). On a header line the mark means nothing:
  // a header's saved form looks at its brackets alone.
  std::uint64_t unsaved;
};

inline TWindow ScanWindow(const char* p) {
  const TMasks64 m = Masks64(p);
  TWindow w{};
  if (m.lf == 0) return w;
  w.whole = HighestBit(m.lf) + 1;
  const std::uint64_t whole = Range(0, w.whole);
  const std::uint64_t ends = m.cr & (m.lf >> 1) & whole;
  // A CR or LF outside a CR LF pair breaks a line too, but only the rule
  // reads that.
  const std::uint64_t lone_break = (m.cr | m.lf) & whole & ~ends & ~(ends << 1);
  const std::uint64_t starts = (1u | (ends << 2)) & whole;
  const std::uint64_t text = whole & ~m.cr & ~m.lf;  // the lines' bytes, without breaks
  const std::uint64_t blank = m.blank & text;
  const std::uint64_t last = (ends >> 1) & text;     // each non-empty line's last byte
  w.starts = starts;
  w.ends = ends;
  w.empty = starts & ends;
  w.open_first = starts & m.open;
  w.close_last = m.close & last;
  w.not_plain = lone_break | (m.nul & whole)                 //
                | (blank & (starts | last))                  // a blank first or last byte
                | (starts & m.semicolon)                     // a comment
                | (blank & ((starts & m.open) << 1))         // a blank after a first "["
                | (blank & ((m.close & last) >> 1));         // a blank before a last "]"
  // An "=" with a blank beside it: only the line's first "=" counts.
  for (std::uint64_t x = m.eq & ((blank << 1) | (blank >> 1)) & whole; x != 0; x &= x - 1) {
    const unsigned e = static_cast<unsigned>(std::countr_zero(x));
    const unsigned s = HighestBit(starts & Range(0, e + 1));
    if ((m.eq & Range(s, e)) != 0) continue;
    w.unsaved |= std::uint64_t{1} << s;
  }
  return w;
}

// From the line that starts at `at`, the start of the first line that is
// not plain, or w.whole when every line from there is.
inline unsigned PlainReach(const TWindow& w, unsigned at) {
  const std::uint64_t odd = w.not_plain & ~Range(0, at);
  if (odd == 0) return w.whole;
  return HighestBit(w.starts & Range(0, static_cast<unsigned>(std::countr_zero(odd)) + 1));
}

}  // namespace linkfix::internal
