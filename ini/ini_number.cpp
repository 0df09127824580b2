#include "ini/ini_number.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace linkfix {
namespace {

// Each byte's value as a digit, and a bit above every digit's for a byte
// that is none: a number's digits are read by their count, each one a load
// and an add, the bytes that are no digit told from the bits gathered, with
// no branch a byte.
constexpr unsigned char kNoDigit = 0x10;
constexpr std::array<unsigned char, 256> DigitTable(bool hexadecimal) {
  std::array<unsigned char, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned value = kNoDigit;
    if (b >= '0' && b <= '9') value = b - '0';
    else if (hexadecimal && (b | 0x20) >= 'a' && (b | 0x20) <= 'f') value = (b | 0x20) - 'a' + 10;
    table[b] = static_cast<unsigned char>(value);
  }
  return table;
}
constexpr std::array<unsigned char, 256> kDecimalDigit = DigitTable(false);
constexpr std::array<unsigned char, 256> kHexDigit = DigitTable(true);

// A value above every 32-bit number, for a text that is none.
constexpr std::uint64_t kNotANumber = std::uint64_t{1} << 40;

// The n digits before end (1 to 10) as a number, or kNotANumber where a byte
// is no digit of the base or n is out of that range. Every digit is taken
// in turn, from the first (a loop: it measured cheaper than a jump into an
// unrolled run for the short numbers links hold). A byte that is no digit
// adds its table value too, which does not matter: its bit makes the result
// none.
template <unsigned kBase>
[[gnu::always_inline]] inline std::uint64_t Digits(const char* end, std::size_t n) {
  const auto& table = kBase == 10 ? kDecimalDigit : kHexDigit;
  const auto* e = reinterpret_cast<const unsigned char*>(end);
  std::uint64_t value = 0;
  unsigned seen = 0;
  const auto take = [&](std::size_t place) {
    const unsigned digit = table[e[-static_cast<std::ptrdiff_t>(place)]];
    seen |= digit;
    value = value * kBase + digit;
  };
  if (n - 1 > 9) return kNotANumber;
  for (std::size_t place = n; place != 0; --place) take(place);
  return seen & kNoDigit ? kNotANumber : value;
}

// The magnitude, negated (in 32 bits) where negative: no branch, as the
// sign of a link's numbers is as likely one way as the other.
std::int32_t Signed(std::uint32_t magnitude, bool negative) {
  const std::uint32_t mask = 0u - std::uint32_t{negative};
  return static_cast<std::int32_t>((magnitude ^ mask) - mask);
}

// The digits of a value: the count for the least value of its bit length,
// plus one where the value reaches the next power of ten, which the sum
// carries into the upper half.
constexpr std::array<std::uint64_t, 32> kDigitsByBits = [] {
  std::array<std::uint64_t, 32> table{};
  for (unsigned bits = 0; bits < 32; ++bits) {
    const std::uint64_t least = std::uint64_t{1} << bits;
    std::uint64_t digits = 1, power = 10;
    for (; power <= least; power *= 10) ++digits;
    table[bits] = (digits << 32) + (digits < 10 ? (std::uint64_t{1} << 32) - power : 0);
  }
  return table;
}();
std::size_t DigitCount(std::uint32_t value) {
  const auto bits = 31u - static_cast<unsigned>(std::countl_zero(value | 1u));
  return static_cast<std::size_t>((value + kDigitsByBits[bits]) >> 32);
}

// "00" to "99", the text of every pair of digits.
constexpr std::array<char, 200> kPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

}  // namespace

std::optional<std::int32_t> ParseNumber(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n && p[i] == ' ') ++i;  // leading blanks are rare
  bool negative = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
  std::size_t prefix = 0;
  if (i < n && (p[i] == '$' || (p[i] | 0x20) == 'x')) prefix = 1;
  else if (i + 1 < n && p[i] == '0' && (p[i + 1] | 0x20) == 'x') prefix = 2;
  i += prefix;

  // Leading zeros change nothing, in either form; more digits than the
  // largest number has are looked at one by one only where a text has them.
  const std::size_t most = prefix ? 8 : 10;
  while (n - i > most && p[i] == '0') ++i;
  if (prefix) {
    const std::uint64_t pattern = Digits<16>(p + n, n - i);
    if (pattern > 0xFFFFFFFFu) return std::nullopt;
    return Signed(static_cast<std::uint32_t>(pattern), negative);  // a "-" negates the pattern
  }
  const std::uint64_t value = Digits<10>(p + n, n - i);
  if (value > 2147483647u + std::uint64_t{negative}) return std::nullopt;
  return Signed(static_cast<std::uint32_t>(value), negative);
}

namespace {
[[gnu::always_inline]] inline std::size_t Format(std::int32_t value, char* out) {
  const bool negative = value < 0;
  std::uint32_t m = negative ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  // A "-" written always, and written over where the number has none; the
  // digits then from the last, two at a time from a table of pairs, as many
  // as the count says: an even count ends on a pair, an odd one on a digit.
  out[0] = '-';
  char* text = out + negative;
  const std::size_t digits = DigitCount(m);
  const auto pair = [&](std::size_t place) {
    std::memcpy(text + place, &kPairs[2 * (m % 100)], 2);
    m /= 100;
  };
  switch (digits) {
    case 10: pair(8); [[fallthrough]];
    case 8: pair(6); [[fallthrough]];
    case 6: pair(4); [[fallthrough]];
    case 4: pair(2); [[fallthrough]];
    case 2: pair(0); break;
    case 9: pair(7); [[fallthrough]];
    case 7: pair(5); [[fallthrough]];
    case 5: pair(3); [[fallthrough]];
    case 3: pair(1); [[fallthrough]];
    default: text[0] = static_cast<char>('0' + m);
  }
  return digits + negative;
}
}  // namespace

std::size_t FormatNumber(std::int32_t value, char* out) { return Format(value, out); }

std::string FormatNumber(std::int32_t value) {
  char text[kFormattedNumberMax];
  return std::string(text, Format(value, text));
}

// An optional "-", then digits without a leading zero (a lone "0" apart,
// never after "-"), within 32 bits: what FormatNumber writes.
std::optional<std::int32_t> ParseWrittenNumber(std::string_view text) {
  const char* p = text.data();
  const bool negative = !text.empty() && p[0] == '-';
  const std::size_t digits = text.size() - std::size_t{negative};
  // A leading zero only as the whole text "0".
  if (digits - 1 > 9 || (p[negative] == '0' && text.size() > 1)) return std::nullopt;
  const std::uint64_t value = Digits<10>(p + text.size(), digits);
  if (value > 2147483647u + std::uint64_t{negative}) return std::nullopt;
  return Signed(static_cast<std::uint32_t>(value), negative);
}

}  // namespace linkfix
