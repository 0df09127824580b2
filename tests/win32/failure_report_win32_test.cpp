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

}  // namespace
}  // namespace linkfix
