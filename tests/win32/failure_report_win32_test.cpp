// The failure report's module name and place, as the system reports them.
#include <gtest/gtest.h>

#include "app/failure_report.h"
#include "app/platform/win32/failure_report_win32.h"
#include "ini/platform/win32/windows_api.h"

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
    EXPECT_EQ(report.view().substr(0, 48),
              std::string("EFOpenError \x82\xaa\x83\x82\x83\x57\x83\x85\x81\x5b\x83\x8b\x20linkfix_win32_tests.exe"));
    EXPECT_NE(report.view().find(std::string("\x20\x82\xcc\x20") + hex), std::string_view::npos) << hex;
  }
}

}  // namespace
}  // namespace linkfix
