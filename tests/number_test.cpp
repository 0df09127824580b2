// Number text: every row of the reading table and the writing form.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "ini/ini_number.h"
#include "tests/number_model.h"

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

// Both readers held against the plain reading of the rules, over texts built
// from every part a number text has: blanks, signs and prefixes before it;
// digit runs of every length from 0 to 12 (leading zeros, the limits and
// one past them, the 32-bit patterns of the hexadecimal form); every byte
// value alone, in the middle of the digits and after them.
TEST(NumberText, BothReadersAgreeWithThePlainRules) {
  std::vector<std::string> bodies;
  for (std::size_t n = 0; n <= 12; ++n) {
    for (char fill : {'0', '1', '7', '9', 'a', 'F', 'f'}) bodies.push_back(std::string(n, fill));
    if (n == 0) continue;
    std::string zeros(n, '0');
    zeros.back() = '1';
    bodies.push_back(zeros);  // leading zeros
    zeros.back() = '0';
    for (char first : {'1', '8'}) {  // a power of ten; the sign bit's pattern
      zeros.front() = first;
      bodies.push_back(zeros);
    }
    bodies.push_back(std::string("1234567890ab").substr(0, n));         // every digit once
    bodies.push_back(std::string("214748364800").substr(0, n));         // the decimal limit's digits
  }
  for (const char* limit : {"2147483647", "2147483648", "2147483649", "4294967295", "4294967296", "9999999999",
                            "7FFFFFFF", "80000000", "ffffffff", "FFFFFFFF", "100000000", "0FFFFFFFF", "00000000080000000"})
    bodies.push_back(limit);
  for (unsigned b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    bodies.push_back(std::string(1, byte));
    bodies.push_back(std::string{'1', byte, '2'});
    bodies.push_back(std::string{'1', '2', byte});
    bodies.push_back(std::string{byte, '1', '2'});
  }
  const char* const kHeads[] = {"",   " ",   "   ", "+",   "-",   "$",   "x",   "X",  "0x", "0X", "-$", "+0x",
                                "-0X", " -", " +$", "- ", "+-", "0$", "$0x", "\t", "00x", "x$", "--"};
  std::size_t numbers = 0;
  for (const char* head : kHeads)
    for (const std::string& body : bodies)
      for (const char* tail : {"", " ", "g"}) {
        const std::string t = head + body + tail;
        const std::optional<std::int32_t> want = test::ModelParseNumber(t);
        numbers += want.has_value();
        ASSERT_EQ(ParseNumber(t), want) << "\"" << t << "\"";
        ASSERT_EQ(ParseWrittenNumber(t), test::ModelParseWrittenNumber(t)) << "\"" << t << "\"";
      }
  EXPECT_GT(numbers, 1000u);  // the table holds numbers, not only refusals
}

// Every byte value at every place of digit runs of every length a number
// can have (leading zeros let a run be longer than any number, up to and
// past the widths of a 64-bit word and two), behind each kind of head:
// a byte a reader fails to look at, at any place of any length, shows.
TEST(NumberText, EveryByteAtEveryPlaceOfEveryLength) {
  for (std::size_t n = 1; n <= 17; ++n) {
    std::string zero_led(n, '0');  // a number whatever its length
    for (std::size_t i = 0; i < n && i < 9; ++i) zero_led[n - 1 - i] = static_cast<char>('9' - i);
    const std::string written = std::string("12345678901234567").substr(0, n);  // no leading zero
    for (const std::string& body : {zero_led, written})
      for (std::size_t place = 0; place < n; ++place)
        for (unsigned b = 0; b < 256; ++b)
          for (const char* head : {"", "-", " ", "0x"}) {
            std::string t = head + body;
            t[std::string_view(head).size() + place] = static_cast<char>(b);
            ASSERT_EQ(ParseNumber(t), test::ModelParseNumber(t)) << "\"" << t << "\"";
            ASSERT_EQ(ParseWrittenNumber(t), test::ModelParseWrittenNumber(t)) << "\"" << t << "\"";
          }
  }
}

// Every value at a border of its digits' count (each power of ten and its
// neighbours, each power of two and its neighbours, both signs, the limits)
// is written as the plain rules write it, by both writers, and each reader
// gives it back.
TEST(NumberText, WritingAtEveryDigitCountBorder) {
  std::vector<std::int64_t> values = {0, INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 1};
  for (std::int64_t p = 1; p <= 1000000000; p *= 10)
    for (std::int64_t v : {p - 1, p, p + 1}) values.insert(values.end(), {v, -v});
  for (int bit = 0; bit < 31; ++bit)
    for (std::int64_t v : {(std::int64_t{1} << bit) - 1, std::int64_t{1} << bit, (std::int64_t{1} << bit) + 1})
      values.insert(values.end(), {v, -v});
  for (std::int64_t v : values) {
    if (v < INT32_MIN || v > INT32_MAX) continue;
    const auto n = static_cast<std::int32_t>(v);
    const std::string want = test::ModelFormatNumber(n);
    EXPECT_EQ(FormatNumber(n), want);
    char buffer[kFormattedNumberMax];
    EXPECT_EQ(std::string_view(buffer, FormatNumber(n, buffer)), want);
    EXPECT_EQ(ParseWrittenNumber(want), n) << want;
    EXPECT_EQ(ParseNumber(want), n) << want;
  }
}

}  // namespace
}  // namespace linkfix
