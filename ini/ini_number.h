// Number text of values: signed 32-bit, decimal or hexadecimal on reading,
// plain decimal on writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace linkfix {

// Decimal (leading zeros allowed) or hexadecimal after "$", x, X, 0x or 0X
// giving a 32-bit pattern; leading spaces and one sign allowed, nothing else.
// A "-" before a hexadecimal number negates the pattern (wrapping).
std::optional<std::int32_t> ParseNumber(std::string_view text);

// Plain decimal, "-" for negatives.
std::string FormatNumber(std::int32_t value);
// The same text into out, which holds kFormattedNumberMax bytes; returns
// the text's length.
inline constexpr std::size_t kFormattedNumberMax = 11;  // "-2147483648"
std::size_t FormatNumber(std::int32_t value, char* out);

// The number that FormatNumber writes as exactly this text; none for any
// other text (a leading zero or "+", "-0", hexadecimal, blanks, a number
// out of range). Its inverse, for a caller that must tell whether a value
// is already written as FormatNumber writes it.
std::optional<std::int32_t> ParseWrittenNumber(std::string_view text);

}  // namespace linkfix
