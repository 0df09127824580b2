// The number rules read as plainly as they are stated, for the tests and the
// fuzzer to hold the reading and writing of numbers against.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace linkfix::test {

inline std::optional<std::int32_t> ModelParseNumber(std::string_view t) {
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.starts_with("0x") || t.starts_with("0X")) {
    base = 16;
    t.remove_prefix(2);
  } else if (t.starts_with("$") || t.starts_with("x") || t.starts_with("X")) {
    base = 16;
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    bool digit = (c >= '0' && c <= '9') || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return std::nullopt;
  }
  while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
  if (t.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  std::from_chars(t.data(), t.data() + t.size(), value, base);
  if (base == 16) {
    if (value > 0xFFFFFFFFu) return std::nullopt;
    auto pattern = static_cast<std::uint32_t>(value);
    // A minus before a hexadecimal number negates the pattern.
    return static_cast<std::int32_t>(negative ? 0u - pattern : pattern);
  }
  if (value > (negative ? 2147483648u : 2147483647u)) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value));
}

// Digits from the last by division, "-" in front of a negative value.
inline std::string ModelFormatNumber(std::int32_t value) {
  std::int64_t magnitude = value < 0 ? -std::int64_t{value} : value;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  return value < 0 ? "-" + digits : digits;
}

// The texts FormatNumber writes, each read as its number; none for any other.
inline std::optional<std::int32_t> ModelParseWrittenNumber(std::string_view t) {
  const std::optional<std::int32_t> n = ModelParseNumber(t);
  return n && ModelFormatNumber(*n) == t ? n : std::nullopt;
}

}  // namespace linkfix::test
