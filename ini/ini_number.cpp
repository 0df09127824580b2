/*
 * Converts between number text and signed 32-bit values. Reading is lenient in ParseNumber and
 * strict in ParseWrittenNumber, which accepts just what FormatNumber produces. The functions share
 * no state, and both readers accumulate in 64 bits so that range checks come before narrowing.
 */
#include "ini/ini_number.h"

#include <charconv>
#include <cstdint>

namespace linkfix {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::int32_t> ParseNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  std::size_t prefix = 0;
  // A lone "0" has no second character to test, so it falls through to decimal.
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) prefix = 1;
  else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) prefix = 2;

  if (prefix != 0) {
    i += prefix;
    if (i == text.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
      int d = HexDigit(text[i]);
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint64_t>(d);
      // Checked after each digit, so value cannot overflow however long the text, while leading
      // zeros still pass.
      if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    auto pattern = static_cast<std::uint32_t>(value);
    // Unsigned subtraction wraps: "-$1" becomes 0xFFFFFFFF, which is -1.
    if (negative) pattern = 0u - pattern;
    return static_cast<std::int32_t>(pattern);
  }

  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Lets 2147483648 through, since it is valid after a "-"; the sign is checked after the loop.
    if (value > 2147483648u) return std::nullopt;
  }
  if (!negative && value > 2147483647u) return std::nullopt;
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(value))
                  : static_cast<std::int32_t>(value);
}

std::string FormatNumber(std::int32_t value) {
  // The longest result, "-2147483648", takes 11 characters, so to_chars cannot run out of room.
  char buf[16];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

// An optional "-", then digits without a leading zero (a lone "0" apart,
// never after "-"), within 32 bits: what std::to_chars writes.
std::optional<std::int32_t> ParseWrittenNumber(std::string_view text) {
  const std::size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
  const std::size_t digits = text.size() - first;
  // The digits == 0 test must come first: it keeps text[first] within the text for "" and "-".
  if (digits == 0 || digits > 10 || (text[first] == '0' && (digits > 1 || first == 1))) return std::nullopt;
  std::int64_t value = 0;  // at most 10 digits: no overflow in 64 bits
  for (std::size_t i = first; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  if (first == 1) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace linkfix
