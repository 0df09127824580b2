// The C runtime's byte routines for the Windows build: memcpy, memmove,
// memchr and memcmp. The system's msvcrt (and Wine's) reaches them through
// an import and a dispatch by size, which costs more than the work on the
// few bytes of a line that the load and the save hand them, and its memchr
// and memcmp go a byte at a time. Defined here, in the program, they are
// linked before the runtime's, so every call of the program and of the
// static C++ library lands here.
//
// No routine calls another of the runtime (the build keeps the compiler
// from turning a loop into a call of memcpy: it would call itself).
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace {

using TByte = unsigned char;
// Words read and written at any address, without a call of memcpy.
using TWord64 [[gnu::aligned(1), gnu::may_alias]] = std::uint64_t;
using TWord32 [[gnu::aligned(1), gnu::may_alias]] = std::uint32_t;
using TWord16 [[gnu::aligned(1), gnu::may_alias]] = std::uint16_t;

inline __m128i Load(const TByte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(TByte* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
template <class T>
inline T Read(const TByte* p) {
  return *reinterpret_cast<const T*>(p);
}
template <class T, class V>
inline void Write(TByte* p, V v) {
  *reinterpret_cast<T*>(p) = static_cast<T>(v);
}

// The bits of the bytes of v equal to those of w, one a byte.
inline unsigned Equal(__m128i v, __m128i w) { return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, w))); }

void* Move(void* to, const void* from, std::size_t n) {
  auto* d = static_cast<TByte*>(to);
  const auto* s = static_cast<const TByte*>(from);
  if (n <= 32) {
    // Both ends are read before either is written, so the ranges may
    // overlap either way; the two pieces overlap each other where n is not
    // twice a piece.
    if (n >= 16) {
      const __m128i head = Load(s), tail = Load(s + n - 16);
      Store(d, head);
      Store(d + n - 16, tail);
    } else if (n >= 8) {
      const std::uint64_t head = Read<TWord64>(s), tail = Read<TWord64>(s + n - 8);
      Write<TWord64>(d, head);
      Write<TWord64>(d + n - 8, tail);
    } else if (n >= 4) {
      const std::uint32_t head = Read<TWord32>(s), tail = Read<TWord32>(s + n - 4);
      Write<TWord32>(d, head);
      Write<TWord32>(d + n - 4, tail);
    } else if (n >= 2) {
      const std::uint16_t head = Read<TWord16>(s), tail = Read<TWord16>(s + n - 2);
      Write<TWord16>(d, head);
      Write<TWord16>(d + n - 2, tail);
    } else if (n == 1) {
      *d = *s;
    }
    return to;
  }
  // Forward where the target starts before the source or past its end (the
  // difference, unsigned, is then n or more): a piece is stored only over
  // source bytes already read. The last piece is read first, as the pieces
  // before it may be stored over it.
  if (reinterpret_cast<std::uintptr_t>(d) - reinterpret_cast<std::uintptr_t>(s) >= n) {
    const __m128i tail = Load(s + n - 16);
    std::size_t i = 0;
    for (; i + 64 < n - 16; i += 64) {
      const __m128i a = Load(s + i), b = Load(s + i + 16), c = Load(s + i + 32), e = Load(s + i + 48);
      Store(d + i, a);
      Store(d + i + 16, b);
      Store(d + i + 32, c);
      Store(d + i + 48, e);
    }
    for (; i < n - 16; i += 16) Store(d + i, Load(s + i));
    Store(d + n - 16, tail);
    return to;
  }
  // Else backward from the end, the first piece read first.
  const __m128i head = Load(s);
  std::size_t i = n;
  for (; i > 64 + 16; i -= 64) {
    const __m128i a = Load(s + i - 16), b = Load(s + i - 32), c = Load(s + i - 48), e = Load(s + i - 64);
    Store(d + i - 16, a);
    Store(d + i - 32, b);
    Store(d + i - 48, c);
    Store(d + i - 64, e);
  }
  for (; i > 16; i -= 16) Store(d + i - 16, Load(s + i - 16));
  Store(d, head);
  return to;
}

const void* Find(const void* text, int c, std::size_t n) {
  if (n == 0) return nullptr;
  const auto* s = static_cast<const TByte*>(text);
  const __m128i sought = _mm_set1_epi8(static_cast<char>(c));
  const auto aligned = [](const TByte* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); };
  // Aligned pieces of 16 bytes, from the one that holds the first byte: an
  // aligned piece lies within one page, so no piece reads from a page that
  // holds none of the n bytes. The bits of bytes before the first and past
  // the last are dropped.
  const auto skip = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(s) & 15u);
  const TByte* piece = s - skip;
  std::size_t left = n + skip;  // bytes from `piece` on, to the last one sought
  unsigned bits = Equal(aligned(piece), sought) >> skip << skip;
  if (left <= 16) {
    bits &= (1u << left) - 1u;
    return bits ? piece + __builtin_ctz(bits) : nullptr;
  }
  if (bits) return piece + __builtin_ctz(bits);
  piece += 16;
  left -= 16;
  // Four whole pieces at a time, one test for the four.
  for (; left > 64; piece += 64, left -= 64) {
    const __m128i a = _mm_cmpeq_epi8(aligned(piece), sought), b = _mm_cmpeq_epi8(aligned(piece + 16), sought);
    const __m128i e = _mm_cmpeq_epi8(aligned(piece + 32), sought), f = _mm_cmpeq_epi8(aligned(piece + 48), sought);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(e, f))) == 0) continue;
    const unsigned in[4] = {static_cast<unsigned>(_mm_movemask_epi8(a)), static_cast<unsigned>(_mm_movemask_epi8(b)),
                            static_cast<unsigned>(_mm_movemask_epi8(e)), static_cast<unsigned>(_mm_movemask_epi8(f))};
    for (unsigned k = 0;; ++k) {
      if (in[k]) return piece + 16 * k + static_cast<unsigned>(__builtin_ctz(in[k]));
    }
  }
  for (;; piece += 16, left -= 16) {
    bits = Equal(aligned(piece), sought);
    if (left <= 16) {
      bits &= (1u << left) - 1u;
      return bits ? piece + __builtin_ctz(bits) : nullptr;
    }
    if (bits) return piece + __builtin_ctz(bits);
  }
}

// -1, 0 or 1 as a is below, equal to or above b: words whose bytes were
// swapped on reading, so that the first byte weighs most.
template <class T>
inline int Order(T a, T b) {
  return a == b ? 0 : (a < b ? -1 : 1);
}

int Compare(const void* left, const void* right, std::size_t n) {
  const auto* a = static_cast<const TByte*>(left);
  const auto* b = static_cast<const TByte*>(right);
  if (n >= 16) {
    // Pieces of 16, the last one ending at the last byte (it may repeat
    // some bytes of the one before, which were equal).
    for (std::size_t i = 0;; i += 16) {
      if (i + 16 > n) i = n - 16;
      const unsigned differ = Equal(Load(a + i), Load(b + i)) ^ 0xFFFFu;
      if (differ) {
        const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(differ));
        return static_cast<int>(a[at]) - static_cast<int>(b[at]);
      }
      if (i + 16 == n) return 0;
    }
  }
  if (n >= 8) {
    const int head = Order(__builtin_bswap64(Read<TWord64>(a)), __builtin_bswap64(Read<TWord64>(b)));
    return head ? head : Order(__builtin_bswap64(Read<TWord64>(a + n - 8)), __builtin_bswap64(Read<TWord64>(b + n - 8)));
  }
  if (n >= 4) {
    const int head = Order(__builtin_bswap32(Read<TWord32>(a)), __builtin_bswap32(Read<TWord32>(b)));
    return head ? head : Order(__builtin_bswap32(Read<TWord32>(a + n - 4)), __builtin_bswap32(Read<TWord32>(b + n - 4)));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
  }
  return 0;
}

}  // namespace

extern "C" {

void* memcpy(void* __restrict__ to, const void* __restrict__ from, std::size_t n) { return Move(to, from, n); }
void* memmove(void* to, const void* from, std::size_t n) { return Move(to, from, n); }
// The C signature: a pointer into the caller's own bytes, which it may write.
void* memchr(const void* text, int c, std::size_t n) { return const_cast<void*>(Find(text, c, n)); }
int memcmp(const void* a, const void* b, std::size_t n) { return Compare(a, b, n); }

}  // extern "C"
