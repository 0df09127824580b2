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

// The report of a found journal for a document of a 75-character name: the
// journal's path is the one the user needs exactly. It stands whole, in
// lines that each fit the width a path may take at this DPI, broken after
// a backslash; every other byte is as it was. The end-to-end script runs
// this at 96 and at 144 DPI.
TEST(FailureReportWin32, AJournalsPathStandsWholeInLinesThatFitTheScreen) {
  LearnModule(TCodePage::ForId(::GetACP()));
  HDC screen = ::GetDC(nullptr);
  std::printf("failure report: DPI %d\n", ::GetDeviceCaps(screen, LOGPIXELSX));
  ::ReleaseDC(nullptr, screen);
  const std::string name = std::string(71, 'd') + ".ini";
  const std::string journal =
      "C:\\users\\someone\\AppData\\Local\\linkfix\\." + name + ".linkfix-old-1a2b3c4d-1234567890abcdef";
  ASSERT_GT(ReportTextWidth(journal), ReportPathLimit()) << "the path fits one line: nothing to wrap";
  for (const bool left : {false, true}) {
    SCOPED_TRACE(left ? "EJournalLeftError" : "EJournalFoundError");
    TFailureReport plain, shown;
    const auto report = [&](const Exception& error) {
      FormatFailureReport(plain, error, ModuleName(), ModuleBase());
      FormatReportForScreen(shown, error);
    };
    if (left) {
      report(EJournalLeftError(journal));
    } else {
      report(EJournalFoundError(journal));
    }
    std::string text(shown.view()), joined;
    ASSERT_EQ(text.find("..."), std::string::npos) << text;
    // The path's lines: each fits.
    const std::size_t first_end = text.find("\r\n") + 2;
    const std::size_t path_at = text.find("C:\\users");
    ASSERT_NE(path_at, std::string::npos) << text;
    std::size_t at = path_at, lines = 0;
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos && end + 2 < text.size(); at = end + 2) {
      const std::string line = text.substr(at, end - at);
      EXPECT_LE(ReportTextWidth(line), ReportPathLimit()) << line;
      // Broken after its last backslash where it holds one.
      if (line.find('\\') != std::string::npos) {
        EXPECT_EQ(line.back(), '\\') << line;
      }
      ++lines;
    }
    EXPECT_GE(lines, 1u);
    // Without the breaks inside it, the report is the plain one.
    joined = text.substr(0, first_end);
    for (std::size_t from = first_end, end; from < text.size(); from = end + 2) {
      end = text.find("\r\n", from);
      joined += text.substr(from, end - from);
      if (end + 2 >= text.size()) break;
    }
    joined += "\r\n";
    EXPECT_EQ(joined, plain.view());
  }
}

}  // namespace
}  // namespace linkfix
