// Number text on arbitrary bytes: ParseNumber and ParseWrittenNumber agree
// with a plain reading of the rules, and FormatNumber writes every number in
// the one form that both give back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz/fuzz_util.h"
#include "ini/ini_number.h"
#include "tests/number_model.h"

using namespace linkfix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::int32_t> got = ParseNumber(text);
  FUZZ_CHECK(got == test::ModelParseNumber(text));
  FUZZ_CHECK(ParseWrittenNumber(text) == test::ModelParseWrittenNumber(text));
  if (got) FUZZ_CHECK(ParseNumber(FormatNumber(*got)) == got);

  // Any 32-bit value: written in plain decimal by both roads, read back the
  // same by both readers.
  std::int32_t value = 0;
  std::memcpy(&value, data, size < sizeof value ? size : sizeof value);
  const std::string written = FormatNumber(value);
  FUZZ_CHECK(written == test::ModelFormatNumber(value));
  char buffer[kFormattedNumberMax];
  FUZZ_CHECK(std::string_view(buffer, FormatNumber(value, buffer)) == written);
  FUZZ_CHECK(ParseNumber(written) == value);
  FUZZ_CHECK(ParseWrittenNumber(written) == value);
  return 0;
}
