// The bytes the line reader (ini/ini_lines.h) looks for, found 64 at a time
// as bit masks: bit i for byte p[i].
//
// Built with LINKFIX_SCALAR (the CMake option of that name), or where the
// processor has no SSE2, every mask is made a byte at a time: the same
// results, so that the tests can check both roads.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && !defined(LINKFIX_SCALAR)
#define LINKFIX_SSE2 1
#include <emmintrin.h>
#if defined(__GNUC__) && defined(__x86_64__)
// AVX2 is chosen at run time, where the processor has it.
#define LINKFIX_AVX2 1
#include <immintrin.h>
#endif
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

inline constexpr std::size_t kBlock = 64;

// Bits a to b - 1 of a 64-bit mask (a <= b <= 64).
inline std::uint64_t Range(unsigned a, unsigned b) {
  const std::uint64_t below_b = b >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << b) - 1;
  const std::uint64_t below_a = a >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << a) - 1;
  return below_b & ~below_a;
}

struct TBlockMasks {
  std::uint64_t stop;  // where a line ends: CR, LF, and NUL where a NUL is no text
  std::uint64_t eq;    // the key separator
};

// What the load finds the headers by, in a block: where one could begin,
// and whether the block holds a NUL that stops.
struct THeaderMasks {
  std::uint64_t bracket;  // "["
  bool nul;               // a NUL where a NUL is no text, anywhere in the block
};

// The masks of the 64 bytes at p, a byte at a time: the road built with
// LINKFIX_SCALAR, and the plain one the tests hold the other against.
inline TBlockMasks ScalarBlockMasks(const char* p, bool nul_stops) {
  TBlockMasks m{0, 0};
  for (unsigned i = 0; i < 64; ++i) {
    const char c = p[i];
    if (c == '\r' || c == '\n' || (c == 0 && nul_stops)) m.stop |= std::uint64_t{1} << i;
    if (c == kKeySeparator) m.eq |= std::uint64_t{1} << i;
  }
  return m;
}
inline THeaderMasks ScalarHeaderMasks(const char* p, bool nul_stops) {
  THeaderMasks m{0, false};
  for (unsigned i = 0; i < 64; ++i) {
    if (p[i] == '[') m.bracket |= std::uint64_t{1} << i;
    if (p[i] == 0 && nul_stops) m.nul = true;
  }
  return m;
}

// The masks of the 64 bytes at p.
inline TBlockMasks BlockMasks(const char* p, bool nul_stops) {
#if defined(LINKFIX_SSE2)
  TBlockMasks m{0, 0};
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), eq = _mm_set1_epi8(kKeySeparator);
  // With a NUL that is text, the NUL compare looks for CR again.
  const __m128i nul = nul_stops ? _mm_setzero_si128() : cr;
  for (unsigned k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, nul));
    m.stop |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(stop))} << (16 * k);
    m.eq |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, eq)))} << (16 * k);
  }
  return m;
#else
  return ScalarBlockMasks(p, nul_stops);
#endif
}

inline THeaderMasks HeaderMasks(const char* p, bool nul_stops) {
#if defined(LINKFIX_SSE2)
  const __m128i bracket = _mm_set1_epi8('[');
  THeaderMasks m{0, false};
  __m128i least = _mm_set1_epi8(-1);
  for (unsigned k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    m.bracket |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, bracket)))} << (16 * k);
    least = _mm_min_epu8(least, v);
  }
  // The least byte of the block is 0 where it holds a NUL.
  m.nul = nul_stops && _mm_movemask_epi8(_mm_cmpeq_epi8(least, _mm_setzero_si128())) != 0;
  return m;
#else
  return ScalarHeaderMasks(p, nul_stops);
#endif
}

// ---- runs of lines already in the saved form ----------------------------
//
// Whether 64 bytes of a run of sections stand exactly as the save writes
// them is told from relations between the masks of each byte c and of the
// three bytes before it (c1, c2, c3), not line by line. Where every CR is
// followed by an LF and every LF follows a CR, "c2 is CR" is "c starts a
// line", which the rules below use:
// - c is LF exactly where c1 is CR;
// - no line starts with a blank, ";" or "[" unless that "[" follows an
//   empty line, and every empty line is followed by a "[": the empty line
//   is a section's last;
// - no blank before a CR (or an LF, which the pairing already refuses);
// - no blank beside any "=" (more than the first "=" needs: a line with a
//   blank beside a later one is left to the line reader);
// - no NUL.
// Whether each line that starts with "[" is a header in the saved form is
// for the caller to say; a block that fails is read line by line.
struct TSavedMarks {
  std::uint64_t header;  // a "[" that starts a line
  std::uint64_t cr;
};
struct TSavedBlock {
  std::uint64_t bad;  // where a rule above fails
  TSavedMarks marks;
};

enum class TScanRoad : std::uint8_t { kScalar, kSse2, kAvx2 };

#if defined(LINKFIX_AVX2)
// Whether the processor has AVX2 and the system keeps the wide registers,
// asked in the fewest questions: each costs a trip out of a virtual
// machine, and the compiler's own test asks some twenty at every start of
// the program. (No <cpuid.h>: its macro would clash with a Windows header's
// function of the same name.)
inline void Cpuid(unsigned leaf, unsigned (&r)[4]) {
  __asm__ __volatile__("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(0u));
}
inline bool HasAvx2() {
  unsigned r[4];
  Cpuid(0, r);
  if (r[0] < 7) return false;
  Cpuid(1, r);
  constexpr unsigned kOsXsave = 1u << 27, kAvx = 1u << 28, kAvx2 = 1u << 5;
  if ((r[2] & kOsXsave) == 0 || (r[2] & kAvx) == 0) return false;
  unsigned lo = 0, hi = 0;
  __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0u));
  if ((lo & 6u) != 6u) return false;  // the system saves the SSE and AVX state
  Cpuid(7, r);
  return (r[1] & kAvx2) != 0;
}
#endif

// The widest road this processor and build have.
inline TScanRoad BestScanRoad() {
#if defined(LINKFIX_AVX2)
  if (HasAvx2()) return TScanRoad::kAvx2;
#endif
#if defined(LINKFIX_SSE2)
  return TScanRoad::kSse2;
#else
  return TScanRoad::kScalar;
#endif
}
inline TScanRoad& ScanRoadSetting() {
  static TScanRoad road = BestScanRoad();
  return road;
}
// The road the load takes; the tests set each in turn.
inline TScanRoad ScanRoad() { return ScanRoadSetting(); }
inline void SetScanRoad(TScanRoad road) { ScanRoadSetting() = road; }
inline bool HasScanRoad(TScanRoad road) { return road <= BestScanRoad(); }

// A blank that is no line break: the rules on blanks are about these.
inline bool IsInnerBlank(char c) { return IsBlank(c) && c != '\r' && c != '\n'; }

// Byte at a time: the road built with LINKFIX_SCALAR, and the plain one the
// tests hold the others against. p[-3, 0) must be readable. The rules on
// blanks (and NUL) find nothing where the block and the byte before it hold
// no blank but CR and LF: the other roads pass them there.
inline TSavedBlock ScalarSavedBlock(const char* p) {
  TSavedBlock m{0, {0, 0}};
  for (int i = 0; i < 64; ++i) {
    const char c = p[i], c1 = p[i - 1], c2 = p[i - 2], c3 = p[i - 3];
    const bool cr = c == '\r', start = c2 == '\r', blank = IsInnerBlank(c);
    const bool bad = (c == '\n') != (c1 == '\r') || (start && (c == ';' || (c == '[') != (c3 == '\n'))) ||
                     (start && blank) || (IsInnerBlank(c1) && (cr || c == kKeySeparator)) ||
                     (blank && c1 == kKeySeparator) || c == 0;
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (bad) m.bad |= bit;
    if (start && c == '[') m.marks.header |= bit;
    if (cr) m.marks.cr |= bit;
  }
  return m;
}

#if defined(LINKFIX_SSE2)
// The rules, 16 bytes at a time.
[[gnu::always_inline]] inline void Sse2Saved16(const char* p, unsigned& bad, unsigned& header, unsigned& cr) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
  const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 2));
  const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 3));
  const __m128i lf = _mm_set1_epi8('\n'), crs = _mm_set1_epi8('\r'), sp = _mm_set1_epi8(0x20);
  const __m128i eq = _mm_set1_epi8(kKeySeparator);
  const __m128i c = _mm_cmpeq_epi8(v, crs), l = _mm_cmpeq_epi8(v, lf), start = _mm_cmpeq_epi8(v2, crs);
  const __m128i c1 = _mm_cmpeq_epi8(v1, crs), l1 = _mm_cmpeq_epi8(v1, lf);
  const __m128i blank = _mm_andnot_si128(_mm_or_si128(c, l), _mm_cmpeq_epi8(_mm_min_epu8(v, sp), v));
  const __m128i blank1 = _mm_andnot_si128(_mm_or_si128(c1, l1), _mm_cmpeq_epi8(_mm_min_epu8(v1, sp), v1));
  const __m128i bracket = _mm_cmpeq_epi8(v, _mm_set1_epi8('['));
  __m128i b = _mm_xor_si128(l, c1);
  const __m128i first = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(';')), blank),
                                     _mm_xor_si128(bracket, _mm_cmpeq_epi8(v3, lf)));
  b = _mm_or_si128(b, _mm_and_si128(start, first));
  b = _mm_or_si128(b, _mm_and_si128(blank1, _mm_or_si128(c, _mm_cmpeq_epi8(v, eq))));
  b = _mm_or_si128(b, _mm_and_si128(blank, _mm_cmpeq_epi8(v1, eq)));
  b = _mm_or_si128(b, _mm_cmpeq_epi8(v, _mm_setzero_si128()));
  bad = static_cast<unsigned>(_mm_movemask_epi8(b));
  header = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(start, bracket)));
  cr = static_cast<unsigned>(_mm_movemask_epi8(c));
}
inline TSavedBlock Sse2SavedBlock(const char* p) {
  TSavedBlock m{0, {0, 0}};
  for (unsigned k = 0; k < 4; ++k) {
    unsigned bad, header, cr;
    Sse2Saved16(p + 16 * k, bad, header, cr);
    m.bad |= std::uint64_t{bad} << (16 * k);
    m.marks.header |= std::uint64_t{header} << (16 * k);
    m.marks.cr |= std::uint64_t{cr} << (16 * k);
  }
  return m;
}
#endif

#if defined(LINKFIX_AVX2)
// The rules on blanks (and NUL), 32 bytes at a time.
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint32_t Avx2Blanks32(const char* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
  const __m256i sp = _mm256_set1_epi8(0x20), eq = _mm256_set1_epi8(kKeySeparator);
  const __m256i crs = _mm256_set1_epi8('\r'), lf = _mm256_set1_epi8('\n');
  const __m256i c = _mm256_cmpeq_epi8(v, crs);
  const __m256i start = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 2)), crs);
  const __m256i blank = _mm256_andnot_si256(_mm256_or_si256(c, _mm256_cmpeq_epi8(v, lf)),
                                            _mm256_cmpeq_epi8(_mm256_min_epu8(v, sp), v));
  const __m256i blank1 =
      _mm256_andnot_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v1, crs), _mm256_cmpeq_epi8(v1, lf)),
                          _mm256_cmpeq_epi8(_mm256_min_epu8(v1, sp), v1));
  __m256i b = _mm256_and_si256(start, blank);
  b = _mm256_or_si256(b, _mm256_and_si256(blank1, _mm256_or_si256(c, _mm256_cmpeq_epi8(v, eq))));
  b = _mm256_or_si256(b, _mm256_and_si256(blank, _mm256_cmpeq_epi8(v1, eq)));
  b = _mm256_or_si256(b, _mm256_cmpeq_epi8(v, _mm256_setzero_si256()));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(b));
}
// Apart, so that the common block, with no blank, keeps its values in
// registers.
[[gnu::target("avx2"), gnu::noinline]] inline std::uint64_t Avx2Blanks(const char* p) {
  return Avx2Blanks32(p) | std::uint64_t{Avx2Blanks32(p + 32)} << 32;
}
// The other rules, 32 bytes at a time: where they fail, the headers, the
// CRs, and the blanks that are no breaks.
struct TAvx2Half {
  __m256i bad, blanks;
  std::uint32_t header, cr;
};
[[gnu::target("avx2"), gnu::always_inline]] inline TAvx2Half Avx2Lines32(const char* p) {
  const __m256i crs = _mm256_set1_epi8('\r'), lf = _mm256_set1_epi8('\n'), sp = _mm256_set1_epi8(0x20);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i c = _mm256_cmpeq_epi8(v, crs), l = _mm256_cmpeq_epi8(v, lf);
  const __m256i start = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 2)), crs);
  const __m256i bracket = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('['));
  const __m256i c1 = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1)), crs);
  const __m256i l3 = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 3)), lf);
  const __m256i first = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(';')), _mm256_xor_si256(bracket, l3));
  return TAvx2Half{_mm256_or_si256(_mm256_xor_si256(l, c1), _mm256_and_si256(start, first)),
                   _mm256_andnot_si256(_mm256_or_si256(c, l), _mm256_cmpeq_epi8(_mm256_min_epu8(v, sp), v)),
                   static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(start, bracket))),
                   static_cast<std::uint32_t>(_mm256_movemask_epi8(c))};
}
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint64_t Avx2Mask(__m256i a, __m256i b) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(a)) |
         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(b))} << 32;
}
[[gnu::target("avx2")]] inline TSavedBlock Avx2SavedBlock(const char* p) {
  const TAvx2Half a = Avx2Lines32(p), b = Avx2Lines32(p + 32);
  TSavedBlock m{Avx2Mask(a.bad, b.bad), {a.header | std::uint64_t{b.header} << 32, a.cr | std::uint64_t{b.cr} << 32}};
  const __m256i blanks = _mm256_or_si256(a.blanks, b.blanks);
  if (!_mm256_testz_si256(blanks, blanks) || IsInnerBlank(p[-1])) m.bad |= Avx2Blanks(p);
  return m;
}
// SavedBlocks (below) on this road, in one function: the call per block
// would cost a good part of a block. A block that keeps the rules is told
// without its mask of failures.
[[gnu::target("avx2")]] inline std::size_t Avx2SavedBlocks(const char* p, std::size_t n, std::uint64_t skip,
                                                           TSavedMarks* out) {
  for (std::size_t i = 0; i < n; ++i, p += kBlock) {
    const TAvx2Half a = Avx2Lines32(p), b = Avx2Lines32(p + 32);
    const __m256i bad = _mm256_or_si256(a.bad, b.bad), blanks = _mm256_or_si256(a.blanks, b.blanks);
    if (!_mm256_testz_si256(blanks, blanks) || IsInnerBlank(p[-1])) [[unlikely]] {
      if (((Avx2Mask(a.bad, b.bad) | Avx2Blanks(p)) & ~skip) != 0) return i;
    } else if (!_mm256_testz_si256(bad, bad) && (Avx2Mask(a.bad, b.bad) & ~skip) != 0) {
      return i;
    }
    out[i] = TSavedMarks{(a.header | std::uint64_t{b.header} << 32) & ~skip, a.cr | std::uint64_t{b.cr} << 32};
    skip = 0;
  }
  return n;
}
#endif

// The masks of the 64 bytes at p on a road (one this build has).
inline TSavedBlock SavedBlock(TScanRoad road, const char* p) {
  switch (road) {
#if defined(LINKFIX_AVX2)
    case TScanRoad::kAvx2:
      return Avx2SavedBlock(p);
#endif
#if defined(LINKFIX_SSE2)
    case TScanRoad::kSse2:
      return Sse2SavedBlock(p);
#endif
    default:
      return ScalarSavedBlock(p);
  }
}

// The blocks at p, p + 64, ... (n of them, p[-3, 0) readable) that keep
// every rule, up to the first that does not, the bits of `skip` left out of
// the first: their marks go to out, and their count is returned.
inline std::size_t SavedBlocks(TScanRoad road, const char* p, std::size_t n, std::uint64_t skip, TSavedMarks* out) {
#if defined(LINKFIX_AVX2)
  if (road == TScanRoad::kAvx2) return Avx2SavedBlocks(p, n, skip, out);
#endif
  for (std::size_t i = 0; i < n; ++i, p += kBlock) {
    const TSavedBlock m = SavedBlock(road, p);
    if ((m.bad & ~skip) != 0) return i;
    out[i] = TSavedMarks{m.marks.header & ~skip, m.marks.cr};
    skip = 0;
  }
  return n;
}

}  // namespace linkfix::internal
