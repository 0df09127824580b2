#include "app/platform/win32/failure_report_win32.h"

#include "ini/platform/win32/windows_api.h"

#include <cstring>

#include "app/application_title.h"
#include "app/failure_report.h"
#include "app/platform/win32/errors_win32.h"

namespace linkfix {
namespace {

char g_module_path[MAX_PATH * 4] = "";
std::size_t g_module_path_len = 0;
std::size_t g_module_name_at = 0;
std::uintptr_t g_module_base = 0;

}  // namespace

[[gnu::noinline]] EOutOfResources::EOutOfResources() : Exception("EOutOfResources", messages::kWindowError) {
  SetPlace(__builtin_return_address(0));
}

void LearnModule(const TCodePage& code_page) {
  HMODULE self = ::GetModuleHandleA(nullptr);
  g_module_base = reinterpret_cast<std::uintptr_t>(self);
  DWORD n = ::GetModuleFileNameA(self, g_module_path, sizeof g_module_path);
  if (n == 0 || n >= sizeof g_module_path) n = 0;
  g_module_path[n] = '\0';
  g_module_path_len = n;
  // The file name follows the last backslash that is a character of its
  // own (a Shift-JIS trail byte can be 0x5C).
  std::string_view path(g_module_path, n);
  g_module_name_at = path.size() - FileNamePart(path, code_page).size();
}

std::string_view ModulePath() { return {g_module_path, g_module_path_len}; }
std::string_view ModuleName() { return ModulePath().substr(g_module_name_at); }
std::uintptr_t ModuleBase() { return g_module_base; }

void ShowFailureReport(const Exception& error) noexcept {
  static TFailureReport report;
  FormatFailureReport(report, error, ModuleName(), g_module_base);
  static char title[kFailureTitle.size() + 1];
  std::memcpy(title, kFailureTitle.data(), kFailureTitle.size());
  ::MessageBoxA(nullptr, report.text, title, MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

}  // namespace linkfix
