// The failure report's module name and place, as the system reports them.
#include <gtest/gtest.h>

#include "app/failure_report.h"
#include "app/platform/win32/failure_report_win32.h"
#include "ini/platform/win32/windows_api.h"
#include "text_util.h"

namespace linkfix {
namespace {

[[gnu::noinline]] void RaiseOpenError() { throw EFOpenError("x.ini"); }

TEST(FailureReportWin32, NamesTheExecutableAndAPlaceInsideIt) {
  LearnModule(TCodePage::ForId(::GetACP()));
  EXPECT_EQ(ModuleName(), "linkfix_win32_tests.exe");
  EXPECT_EQ(ModuleBase(), reinterpret_cast<std::uintptr_t>(::GetModuleHandleA(nullptr)));

  try {
    RaiseOpenError();
    FAIL();
  } catch (const Exception& e) {
    std::uintptr_t raise_site = reinterpret_cast<std::uintptr_t>(&RaiseOpenError);
    std::uintptr_t place = e.Place() - ModuleBase();
    EXPECT_GT(e.Place(), raise_site);
    EXPECT_LT(e.Place(), raise_site + 64);
    TFailureReport report;
    FormatFailureReport(report, e, ModuleName(), ModuleBase());
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(place));
    std::string shown = test::Utf8(report.view());
    EXPECT_EQ(shown.rfind("EFOpenError がモジュール linkfix_win32_tests.exe の ", 0), 0u) << shown;
    EXPECT_NE(shown.find(std::string(" の ") + hex + " で"), std::string::npos) << hex;
  }
}

// A report whose path is far wider than the screen: the path is shortened
// in its middle until it takes at most half the work area in the
// message-box font at this DPI; every other byte is as it was.
TEST(FailureReportWin32, ALongPathIsShortenedToFitTheScreen) {
  LearnModule(TCodePage::ForId(::GetACP()));
  std::string path = "C:\\";
  while (path.size() < 4000) path += "\x95\x5c\x83\x5c folder\\";  // 表ソ: second bytes 0x5C
  path += "doc.ini";
  const EFCreateError error(path);
  TFailureReport plain, fitted;
  FormatFailureReport(plain, error, ModuleName(), ModuleBase());
  FormatReportForScreen(fitted, error);
  const std::string_view text = fitted.view();
  const std::size_t first_end = text.find("\r\n") + 2;
  EXPECT_EQ(text.substr(0, first_end), plain.view().substr(0, first_end));
  const std::string_view line = text.substr(first_end, text.size() - first_end - 2);
  const std::string_view shown = text.substr(fitted.verbatim_pos, fitted.verbatim_len);
  EXPECT_LE(ReportTextWidth(shown), ReportPathLimit()) << ReportPathLimit();
  EXPECT_GT(ReportPathLimit(), 100);
  EXPECT_EQ(shown.substr(0, 6), "C:\\...");
  EXPECT_EQ(shown.substr(shown.size() - 8), "\\doc.ini");
  EXPECT_EQ(line, test::ShiftJis("ファイル ") + std::string(shown) + test::ShiftJis(" を作成できません."));

  // A path that fits stays whole.
  const EFCreateError short_error("C:\\x\\doc.ini");
  FormatFailureReport(plain, short_error, ModuleName(), ModuleBase());
  FormatReportForScreen(fitted, short_error);
  EXPECT_EQ(fitted.view(), plain.view());
}

}  // namespace
}  // namespace linkfix
