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
// Where a backslash in a path is a character of its own.
TCodePage g_code_page = TCodePage::ForId(1252);

// A screen device context with the message-box font (at the screen's DPI)
// selected, for as long as it lives.
class TReportFont {
 public:
  TReportFont() noexcept {
    NONCLIENTMETRICSA metrics{};
    metrics.cbSize = sizeof metrics;
    if (::SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
      font_ = ::CreateFontIndirectA(&metrics.lfMessageFont);
    dc_ = ::GetDC(nullptr);
    if (dc_ && font_) old_ = ::SelectObject(dc_, font_);
  }
  ~TReportFont() {
    if (old_) ::SelectObject(dc_, old_);
    if (dc_) ::ReleaseDC(nullptr, dc_);
    if (font_) ::DeleteObject(font_);
  }
  TReportFont(const TReportFont&) = delete;
  TReportFont& operator=(const TReportFont&) = delete;

  // The width of the text; without a device context, a wide guess.
  int Width(std::string_view text) const noexcept {
    SIZE size{};
    if (dc_ && ::GetTextExtentPoint32A(dc_, text.data(), static_cast<int>(text.size()), &size)) return size.cx;
    return static_cast<int>(text.size()) * 16;
  }

 private:
  HFONT font_ = nullptr;
  HDC dc_ = nullptr;
  HGDIOBJ old_ = nullptr;
};

struct TFitContext {
  const TReportFont* font;
  int limit;
};

bool FitsTheScreen(std::string_view path, void* context) noexcept {
  const auto& c = *static_cast<const TFitContext*>(context);
  return c.font->Width(path) <= c.limit;
}

}  // namespace

int ReportPathLimit() noexcept {
  // Half the work area: with the icon and the margins the box stays on the
  // screen, the OK button within reach.
  RECT work{};
  if (!::SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0))
    work = RECT{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  return (work.right - work.left) / 2;
}

int ReportTextWidth(std::string_view text) noexcept {
  const TReportFont font;
  return font.Width(text);
}

namespace {

// The errors whose path is a copy of the old bytes (a journal): the one
// path the user needs exactly, to look at it or put it back. It is never
// shortened.
bool NamesTheOldBytes(const Exception& error) noexcept {
  const std::string_view kind = error.KindName();
  return kind == "EJournalFoundError" || kind == "EJournalLeftError" || kind == "EFDamagedError";
}

// The path in lines that each take at most `limit` pixels, broken after a
// backslash where a line has one, else between two characters (never in
// one); into out (room bytes), the lines ended by CR LF but the last.
// Returns its length; 0 where it does not fit out.
std::size_t WrapPath(std::string_view path, const TReportFont& font, int limit, char* out, std::size_t room) noexcept {
  std::size_t n = 0, line = 0;  // where the current line starts in path
  auto put = [&](std::string_view s) {
    if (s.size() > room - n) return false;
    std::memcpy(out + n, s.data(), s.size());
    n += s.size();
    return true;
  };
  while (line < path.size()) {
    std::size_t end = line, after_separator = line;
    for (std::size_t next; end < path.size(); end = next) {
      next = g_code_page.CharNext(path, end);
      if (next > path.size()) next = path.size();
      if (end > line && font.Width(path.substr(line, next - line)) > limit) break;
      if (path[end] == '\\') after_separator = next;
    }
    if (end < path.size() && after_separator > line && after_separator < end) end = after_separator;
    if (!put(path.substr(line, end - line))) return 0;
    line = end;
    if (line < path.size() && !put("\r\n")) return 0;
  }
  return n;
}

}  // namespace

void FormatReportForScreen(TFailureReport& report, const Exception& error) noexcept {
  const TReportFont font;
  TFitContext context{&font, ReportPathLimit()};
  const std::string_view path = error.Message().substr(error.VerbatimPos(), error.VerbatimLen());
  if (NamesTheOldBytes(error) && !path.empty() && !FitsTheScreen(path, &context)) {
    static char wrapped[TFailureReport::kMaxText + 1];
    const std::string_view shown(wrapped, WrapPath(path, font, context.limit, wrapped, sizeof wrapped));
    if (!shown.empty()) {
      std::size_t pos = 0, len = 0;
      const std::string_view message = MessageInScript(error, TReportScript::kShiftJis, pos, len, &shown);
      std::uintptr_t place = error.Place();
      place = place >= g_module_base ? place - g_module_base : 0;
      FormatFailureReport(report, error.KindName(), ModuleName(), static_cast<std::uint32_t>(place), message, pos,
                          len);
      return;
    }
  }
  FormatFittedFailureReport(report, error, ModuleName(), g_module_base, g_code_page, FitsTheScreen, &context);
}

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
  g_code_page = code_page;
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
  FormatReportForScreen(report, error);
  static char title[kFailureTitle.size() + 1];
  std::memcpy(title, kFailureTitle.data(), kFailureTitle.size());
  ::MessageBoxA(nullptr, report.text, title, MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

}  // namespace linkfix
