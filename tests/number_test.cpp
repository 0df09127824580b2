// Number text: every row of the reading table and the writing form.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "ini/ini_number.h"

namespace linkfix {
namespace {

TEST(ParseNumber, ReadsTheDocumentedForms) {
  const struct { std::string_view text; std::optional<std::int32_t> want; } kCases[] = {
      {"42", 42}, {"+42", 42}, {"042", 42}, {"   42", 42}, {"-42", -42}, {"-0", 0},
      {"0x1F", 31}, {"0X1f", 31}, {"$1f", 31}, {"x1F", 31}, {"X1F", 31}, {"+$1F", 31},
      {"0xFFFFFFFF", -1}, {"$FFFFFFFF", -1}, {"$80000000", INT32_MIN}, {"$000000001F", 31},
      {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN}, {"0000000000002147483647", INT32_MAX},
      // One past the limits.
      {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}, {"$100000000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      // No digits.
      {"", std::nullopt}, {"   ", std::nullopt}, {"-", std::nullopt}, {"+", std::nullopt},
      {"$", std::nullopt}, {"0x", std::nullopt}, {"x", std::nullopt},
      // Anything else in the text.
      {"42 ", std::nullopt}, {"4 2", std::nullopt}, {"1.5", std::nullopt}, {"1e3", std::nullopt},
      {"12abc", std::nullopt}, {"- 5", std::nullopt}, {"0x1G", std::nullopt}, {"\t42", std::nullopt},
      {"+-1", std::nullopt}, {"--1", std::nullopt}, {"0x 1", std::nullopt}, {"42;c", std::nullopt},
      // A minus before a hexadecimal number negates the pattern.
      {"-$1F", -31}, {"-0x1", -1}, {"-$FFFFFFFF", 1}, {"-$80000000", INT32_MIN},
  };
  for (const auto& c : kCases) EXPECT_EQ(ParseNumber(c.text), c.want) << "\"" << c.text << "\"";
}

TEST(FormatNumber, WritesPlainDecimalThatReadsBack) {
  EXPECT_EQ(FormatNumber(0), "0");
  EXPECT_EQ(FormatNumber(-7), "-7");
  EXPECT_EQ(FormatNumber(INT32_MIN), "-2147483648");
  EXPECT_EQ(FormatNumber(INT32_MAX), "2147483647");
  // A sweep across the whole range, the edges included.
  for (std::int64_t v = INT32_MIN; v <= INT32_MAX; v += 65537) {
    auto n = static_cast<std::int32_t>(v);
    EXPECT_EQ(ParseNumber(FormatNumber(n)), n);
  }
  for (std::int32_t n : {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX})
    EXPECT_EQ(ParseNumber(FormatNumber(n)), n);
}

// Exactly the texts FormatNumber writes read back, each as its number: every
// number's text, and every text one step from one (a byte added, dropped or
// changed at either end, a sign, a zero in front), compared with the
// written text of what ParseNumber reads.
TEST(ParseWrittenNumber, IsFormatNumbersInverse) {
  std::vector<std::string> texts = {"", "-", "+", "0", "-0", "00", "01", "+1", "-01", " 1", "1 ", "0x1", "$1",
                                    "2147483648", "-2147483649", "9999999999", "10000000000", "12345678901", "1a"};
  for (std::int32_t n : {INT32_MIN, INT32_MIN + 1, -1000000000, -999999999, -10, -9, -1, 0, 1, 9, 10, 999999999,
                         1000000000, INT32_MAX - 1, INT32_MAX}) {
    const std::string w = FormatNumber(n);
    auto cat = [](std::string_view a, std::string_view b) { return std::string(a).append(b); };
    for (const std::string& t : {w, cat("0", w), cat("+", w), cat(w, "0"), w.substr(1), w.substr(0, w.size() - 1),
                                 cat("-", w), cat(w, " "), cat("9", w.substr(1))})
      texts.push_back(t);
  }
  for (const std::string& t : texts) {
    const std::optional<std::int32_t> n = ParseNumber(t);
    const std::optional<std::int32_t> want = n && FormatNumber(*n) == t ? n : std::nullopt;
    EXPECT_EQ(ParseWrittenNumber(t), want) << "\"" << t << "\"";
  }
}

}  // namespace
}  // namespace linkfix
