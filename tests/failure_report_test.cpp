// The failure report's text: format, full stop rule and the 1,023-byte cut.
#include <gtest/gtest.h>

#include "app/failure_report.h"

namespace linkfix {
namespace {

// " がモジュール ", " の ", " で発生しました。"
const std::string kInModule = "\x20\x82\xaa\x83\x82\x83\x57\x83\x85\x81\x5b\x83\x8b\x20";
const std::string kAt = "\x20\x82\xcc\x20";
const std::string kOccurred = "\x20\x82\xc5\x94\xad\x90\xb6\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42";

std::string Report(std::string_view message, std::uint32_t place = 0x1A2B) {
  TFailureReport r;
  FormatFailureReport(r, "EFOpenError", "linkfix.exe", place, message);
  return std::string(r.view());
}

TEST(FailureReport, FormatAndFullStopRule) {
  const std::string head = "EFOpenError" + kInModule + "linkfix.exe" + kAt + "00001A2B" + kOccurred + "\r\n";
  const struct { std::string_view message; std::string second_line; } kCases[] = {
      {"abc", "abc."},
      {"abc.", "abc."},
      {"", ""},
      {".", "."},
      {"\x83\x81\x83\x82", "\x83\x81\x83\x82."},  // a double-byte last character
  };
  for (const auto& c : kCases) EXPECT_EQ(Report(c.message), head + c.second_line + "\r\n");
}

TEST(FailureReport, PlaceIsEightUpperCaseHexDigits) {
  EXPECT_NE(Report("m", 0xDEADBEEF).find("DEADBEEF"), std::string::npos);
  EXPECT_NE(Report("m", 0).find(kAt + "00000000" + kOccurred), std::string::npos);
}

TEST(FailureReport, LongTextIsCutAt1023Bytes) {
  std::string text = Report(std::string(5000, 'm'));
  ASSERT_EQ(text.size(), 1023u);
  EXPECT_EQ(text.back(), 'm');
}

TEST(FailureReport, ErrorsKeepTheirPathPlace) {
  EFOpenError error("/tmp/a b.ini");
  TFailureReport r;
  FormatFailureReport(r, error, "linkfix", 0);
  EXPECT_EQ(r.view().substr(r.verbatim_pos, r.verbatim_len), "/tmp/a b.ini");
  EXPECT_EQ(r.text[r.size], '\0');
}

}  // namespace
}  // namespace linkfix
