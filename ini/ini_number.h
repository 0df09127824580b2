// Number text of values: signed 32-bit, decimal or hexadecimal on reading,
// plain decimal on writing.
#pragma once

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

}  // namespace linkfix
