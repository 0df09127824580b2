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

}  // namespace linkfix::internal
