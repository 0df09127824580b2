// Number text on arbitrary bytes: ParseNumber agrees with a plain reading of
// the rules, and FormatNumber writes every number in the one canonical form
// that ParseNumber gives back.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz/fuzz_util.h"
#include "ini/ini_number.h"

using namespace linkfix;

namespace {

std::optional<std::int32_t> ModelParse(std::string_view t) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::int32_t> got = ParseNumber(text);
  FUZZ_CHECK(got == ModelParse(text));
  if (got) FUZZ_CHECK(ParseNumber(FormatNumber(*got)) == got);

  // Any 32-bit value: written in plain decimal, read back the same.
  std::int32_t value = 0;
  std::memcpy(&value, data, size < sizeof value ? size : sizeof value);
  std::string written = FormatNumber(value);
  FUZZ_CHECK(written == std::to_string(value));
  FUZZ_CHECK(ParseNumber(written) == value);
  return 0;
}
