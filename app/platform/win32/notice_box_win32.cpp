#include "app/platform/win32/notice_box_win32.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/platform/win32/errors_win32.h"

namespace linkfix {
namespace {

constexpr char kApplicationClass[] = "LinkfixApplication";
constexpr int kMainIcon = 1;
constexpr int kTextId = 100;
// Posted when the box appears or its frame changed: its size is checked.
constexpr UINT kCheckSize = WM_APP + 1;
// A check that finds the box too small puts its size back so many times at
// most (a window manager that keeps refusing it is not fought forever).
constexpr int kMaxResizes = 20;
// The box's style, as its template gives it.
constexpr DWORD kBoxStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
constexpr DWORD kBoxExStyle = WS_EX_DLGMODALFRAME;

// Enter and Escape dismiss the box only with no Shift, Ctrl or Alt held; a
// dialog's own key handling would take them with a modifier too.
LRESULT CALLBACK KeyFilter(int code, WPARAM wp, LPARAM lp) {
  if (code == MSGF_DIALOGBOX) {
    const MSG* m = reinterpret_cast<const MSG*>(lp);
    bool key_down = m->message == WM_KEYDOWN || m->message == WM_SYSKEYDOWN;
    bool enter_or_escape = m->wParam == VK_RETURN || m->wParam == VK_ESCAPE;
    bool modifier = ::GetKeyState(VK_SHIFT) < 0 || ::GetKeyState(VK_CONTROL) < 0 || ::GetKeyState(VK_MENU) < 0;
    if (key_down && enter_or_escape && modifier) return 1;
  }
  return ::CallNextHookEx(nullptr, code, wp, lp);
}

struct TNoticeState {
  std::string text;  // the message, NUL-terminated for the controls
  HWND owner = nullptr;
  HFONT font = nullptr;
  HWND label = nullptr, ok = nullptr;
  // The text as the system's ANSI code page reads it, which the controls
  // also do; its lines as laid out, [begin, end) in it, and their height.
  std::wstring wide;
  std::vector<std::pair<std::size_t, std::size_t>> lines;
  int line_h = 0;
  // The box's size as laid out, frame included, and its client area: it is
  // never shown smaller.
  SIZE want{0, 0}, client{0, 0};
  int resizes = 0;
};

// The width of text[begin, end) on one line, tabs expanded.
int LineWidth(HDC dc, const std::wstring& text, std::size_t begin, std::size_t end) {
  RECT r{0, 0, 0, 0};
  ::DrawTextW(dc, text.data() + begin, static_cast<int>(end - begin), &r,
              DT_CALCRECT | DT_SINGLELINE | DT_EXPANDTABS | DT_NOPREFIX);
  return r.right - r.left;
}

// Breaks the text into lines no wider than `limit`: at its own line breaks,
// after the last blank that fits, or else between two characters, as
// Japanese text has no blanks between its words (the system's word break
// leaves such a line whole, and too wide). Returns the widest line's width.
int BreakLines(HDC dc, TNoticeState& state, int limit) {
  const std::wstring& text = state.wide;
  state.lines.clear();
  int widest = 0;
  auto add = [&](std::size_t begin, std::size_t end) {
    state.lines.emplace_back(begin, end);
    widest = std::max(widest, LineWidth(dc, text, begin, end));
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t para_end = text.find(L'\n', start);
    if (para_end == std::wstring::npos) para_end = text.size();
    std::size_t end = para_end > start && text[para_end - 1] == L'\r' ? para_end - 1 : para_end;
    std::size_t line = start, blank = std::string::npos;
    for (std::size_t at = start; at < end;) {
      // A surrogate pair is one character.
      std::size_t next = at + 1;
      if (next < end && text[at] >= 0xD800 && text[at] < 0xDC00 && text[next] >= 0xDC00 && text[next] < 0xE000) ++next;
      if (at > line && LineWidth(dc, text, line, next) > limit) {
        std::size_t cut = blank != std::string::npos ? blank : at;
        add(line, cut);
        line = cut;
        while (line < end && text[line] == L' ') ++line;
        blank = std::string::npos;
        at = std::max(at, line);
        continue;
      }
      if (text[at] == L' ') blank = at;
      at = next;
    }
    add(line, end);
    if (para_end == text.size()) break;
    start = para_end + 1;
  }
  return widest;
}

// The calls for screens of different DPI came with Windows 10; on older
// systems the one system DPI is used and a move between screens is
// scaled by the system.
template <class F>
F UserCall(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("user32"), name)));
}

// The system's DPI: that of every screen before Windows 8.1.
UINT SystemDpi() {
  HDC dc = ::GetDC(nullptr);
  int dpi = dc ? ::GetDeviceCaps(dc, LOGPIXELSY) : 0;
  if (dc) ::ReleaseDC(nullptr, dc);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// The DPI of the screen the box is on.
UINT DpiOf(HWND box) {
  static const auto get_dpi = UserCall<UINT(WINAPI*)(HWND)>("GetDpiForWindow");
  if (get_dpi) {
    UINT dpi = get_dpi(box);
    if (dpi > 0) return dpi;
  }
  return SystemDpi();
}

// The system's message-box font at the given DPI. Before Windows 10 the
// system gives it at the system's DPI only, and its height is scaled here.
HFONT MessageFontFor(UINT dpi) {
  static const auto for_dpi = UserCall<BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT)>("SystemParametersInfoForDpi");
  if (for_dpi) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (for_dpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) return ::CreateFontIndirectW(&metrics.lfMessageFont);
  }
  NONCLIENTMETRICSA metrics{};
  metrics.cbSize = sizeof metrics;
  if (!::SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) return nullptr;
  const UINT system_dpi = SystemDpi();
  if (dpi != system_dpi)
    metrics.lfMessageFont.lfHeight = ::MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi), static_cast<int>(system_dpi));
  return ::CreateFontIndirectA(&metrics.lfMessageFont);
}

// Lays the box out around the text for the DPI of its screen: the text in
// the message-box font at that DPI, wrapped at half the screen's width, the
// OK button centred below it; margins and button in units of the font, so
// they grow with it. The box is centred on its screen, or, after a move to
// a screen of another DPI, put where the system suggests.
// Without a box (before it is made): measured for the owner's screen, and
// nothing placed.
void LayOut(HWND box, TNoticeState& state, const RECT* suggested, UINT new_dpi) {
  const UINT dpi = new_dpi > 0 ? new_dpi : DpiOf(box ? box : state.owner);
  HFONT old_font = state.font;
  state.font = MessageFontFor(dpi);
  HFONT font = state.font ? state.font : static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));

  // The screen the box (or, at the start, its owner) is on.
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  RECT screen{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  HMONITOR where = ::MonitorFromWindow(suggested ? box : state.owner, MONITOR_DEFAULTTOPRIMARY);
  if (where && ::GetMonitorInfoA(where, &monitor)) screen = monitor.rcMonitor;
  const int screen_w = screen.right - screen.left, screen_h = screen.bottom - screen.top;

  HDC dc = ::GetDC(box);
  HGDIOBJ old = ::SelectObject(dc, font);
  TEXTMETRICA tm{};
  ::GetTextMetricsA(dc, &tm);
  const int widest = BreakLines(dc, state, screen_w / 2);
  ::SelectObject(dc, old);
  ::ReleaseDC(box, dc);

  // Margins and the button in units of the font, as dialogs measure them.
  int unit_x = tm.tmAveCharWidth > 0 ? tm.tmAveCharWidth : MulDiv(6, static_cast<int>(dpi), 96);
  int unit_y = tm.tmHeight > 0 ? tm.tmHeight : MulDiv(13, static_cast<int>(dpi), 96);
  int margin_x = MulDiv(8, unit_x, 4);
  int margin_y = MulDiv(8, unit_y, 8);
  int button_w = MulDiv(50, unit_x, 4);
  int button_h = MulDiv(14, unit_y, 8);

  state.line_h = tm.tmHeight > 0 ? tm.tmHeight : unit_y;
  int text_w = widest;
  int text_h = state.line_h * static_cast<int>(state.lines.size());
  int content_w = text_w > button_w ? text_w : button_w;
  int client_w = content_w + 2 * margin_x;
  int client_h = margin_y + text_h + margin_y + button_h + margin_y;

  if (box) {
    ::SetWindowPos(state.label, nullptr, margin_x, margin_y, text_w, text_h, SWP_NOZORDER | SWP_NOACTIVATE);
    ::SetWindowPos(state.ok, nullptr, (client_w - button_w) / 2, margin_y + text_h + margin_y, button_w, button_h,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    ::SendMessageA(state.label, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    ::SendMessageA(state.ok, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  }
  if (old_font) ::DeleteObject(old_font);

  // The frame at the same DPI as the contents.
  RECT frame{0, 0, client_w, client_h};
  const DWORD style = box ? static_cast<DWORD>(::GetWindowLongPtrA(box, GWL_STYLE)) : kBoxStyle;
  const DWORD ex_style = box ? static_cast<DWORD>(::GetWindowLongPtrA(box, GWL_EXSTYLE)) : kBoxExStyle;
  static const auto adjust_for_dpi = UserCall<BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT)>("AdjustWindowRectExForDpi");
  if (!adjust_for_dpi || !adjust_for_dpi(&frame, style, FALSE, ex_style, dpi))
    ::AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  int w = frame.right - frame.left, h = frame.bottom - frame.top;
  state.want = SIZE{w, h};
  state.client = SIZE{client_w, client_h};
  if (!box) return;
  int x = suggested ? suggested->left : screen.left + (screen_w - w) / 2;
  int y = suggested ? suggested->top : screen.top + (screen_h - h) / 2;
  ::SetWindowPos(box, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Where the box is smaller than laid out (a window system that showed it
// before its size reached the screen, as a loaded machine can): its size
// again, where it is.
void CheckSize(HWND box, TNoticeState& state) {
  RECT r;
  if (!::IsWindowVisible(box) || !::GetWindowRect(box, &r)) return;
  if (r.right - r.left >= state.want.cx && r.bottom - r.top >= state.want.cy) return;
  if (state.resizes >= kMaxResizes) return;
  ++state.resizes;
  ::SetWindowPos(box, nullptr, 0, 0, state.want.cx, state.want.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::InvalidateRect(box, nullptr, TRUE);
}

// Makes the two controls, the box's own DPI handling off (the box lays
// itself out), then lays it out.
void Build(HWND box, TNoticeState& state) {
  state.label = ::CreateWindowExA(0, "STATIC", state.text.c_str(), WS_CHILD | WS_VISIBLE | SS_OWNERDRAW, 0,
                                  0, 0, 0, box, reinterpret_cast<HMENU>(kTextId), nullptr, nullptr);
  state.ok = ::CreateWindowExA(0, "BUTTON", "OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0, 0, 0,
                               box, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDOK)), nullptr, nullptr);
  static const auto dialog_dpi = UserCall<BOOL(WINAPI*)(HWND, int, int)>("SetDialogDpiChangeBehavior");
  constexpr int kDisableAll = 1;  // DDC_DISABLE_ALL
  if (dialog_dpi) dialog_dpi(box, kDisableAll, kDisableAll);
  LayOut(box, state, nullptr, 0);

  // The close box stays; the window menu offers nothing that would not
  // apply to a fixed box.
  HMENU menu = ::GetSystemMenu(box, FALSE);
  if (menu) {
    for (int command : {SC_RESTORE, SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE})
      ::DeleteMenu(menu, static_cast<UINT>(command), MF_BYCOMMAND);
  }
  ::SetFocus(state.ok);
}

INT_PTR CALLBACK NoticeProc(HWND box, UINT msg, WPARAM wp, LPARAM lp) {
  auto* state = reinterpret_cast<TNoticeState*>(::GetWindowLongPtrA(box, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG: {
      state = reinterpret_cast<TNoticeState*>(lp);
      ::SetWindowLongPtrA(box, DWLP_USER, lp);
      char title[512];
      ::GetWindowTextA(state->owner, title, sizeof title);
      ::SetWindowTextA(box, title);
      Build(box, *state);
      return FALSE;  // the focus is set
    }
    case WM_SHOWWINDOW:
      // The application window's task-bar button stands for the box.
      if (state) ::ShowWindow(state->owner, wp ? SW_SHOWNA : SW_HIDE);
      // Its size is checked once it is on the screen.
      if (state && wp) ::PostMessageA(box, kCheckSize, 0, 0);
      break;
    case WM_WINDOWPOSCHANGED: {
      // Made smaller than laid out, by whatever: checked, after this change
      // is done.
      const auto* pos = reinterpret_cast<const WINDOWPOS*>(lp);
      if (state && state->want.cx > 0 && (pos->cx < state->want.cx || pos->cy < state->want.cy) &&
          !(pos->flags & SWP_NOSIZE))
        ::PostMessageA(box, kCheckSize, 0, 0);
      break;
    }
    case kCheckSize:
      if (state) CheckSize(box, *state);
      return TRUE;
    case WM_COMMAND:
      // OK, Space on OK, Enter (the default button), Escape and the close
      // box (both IDCANCEL) all end the box alike.
      if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
        ::EndDialog(box, LOWORD(wp));
        return TRUE;
      }
      break;
    case WM_DRAWITEM: {
      // The text, line by line as laid out.
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      if (!state || item->CtlID != kTextId) break;
      ::FillRect(item->hDC, &item->rcItem, ::GetSysColorBrush(COLOR_BTNFACE));
      HGDIOBJ old = ::SelectObject(item->hDC, state->font ? state->font : ::GetStockObject(DEFAULT_GUI_FONT));
      ::SetBkMode(item->hDC, TRANSPARENT);
      ::SetTextColor(item->hDC, ::GetSysColor(COLOR_BTNTEXT));
      RECT line = item->rcItem;
      for (const auto& [begin, end] : state->lines) {
        line.bottom = line.top + state->line_h;
        ::DrawTextW(item->hDC, state->wide.data() + begin, static_cast<int>(end - begin), &line,
                    DT_SINGLELINE | DT_EXPANDTABS | DT_NOPREFIX | DT_LEFT | DT_TOP);
        line.top = line.bottom;
      }
      ::SelectObject(item->hDC, old);
      ::SetWindowLongPtrA(box, DWLP_MSGRESULT, TRUE);
      return TRUE;
    }
    case WM_DPICHANGED:
      // Moved to a screen of another DPI: the font, the margins and the
      // button for that screen, where the system suggests.
      if (state) LayOut(box, *state, reinterpret_cast<const RECT*>(lp), HIWORD(wp));
      return TRUE;
    case WM_ENDSESSION:
      if (wp) ::EndDialog(box, IDCANCEL);
      return TRUE;
    case WM_DESTROY:
      if (state && state->font) ::DeleteObject(state->font);
      if (state) state->font = nullptr;
      break;
    default:
      break;
  }
  return FALSE;
}

// An empty dialog template: the controls are made to measure at start.
// A caption with a close box only, a fixed modal frame (which also keeps
// the icon out of the caption), no font of its own.
struct alignas(4) TEmptyDialog {
  DLGTEMPLATE header;
  WORD menu = 0, window_class = 0, title = 0;
};

}  // namespace

TApplicationWindow::TApplicationWindow(HINSTANCE instance, const std::string& title)
    : instance_(instance), title_(title) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ::DefWindowProcA;
  wc.hInstance = instance;
  wc.hIcon = ::LoadIconA(instance, MAKEINTRESOURCEA(kMainIcon));
  wc.hIconSm = static_cast<HICON>(::LoadImageA(instance, MAKEINTRESOURCEA(kMainIcon), IMAGE_ICON,
                                               ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
  wc.hCursor = ::LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // IDC_ARROW
  wc.lpszClassName = kApplicationClass;
  ::RegisterClassExA(&wc);
  hwnd_ = ::CreateWindowExA(0, kApplicationClass, title_.c_str(),
                            WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX,
                            ::GetSystemMetrics(SM_CXSCREEN) / 2, ::GetSystemMetrics(SM_CYSCREEN) / 2, 0, 0, nullptr,
                            nullptr, instance, nullptr);
}

TApplicationWindow::~TApplicationWindow() { Destroy(); }

void TApplicationWindow::Destroy() {
  if (hwnd_) ::DestroyWindow(hwnd_);
  hwnd_ = nullptr;
}

void TApplicationWindow::ShowNotice(std::string_view message) {
  TNoticeState state;
  state.text = std::string(message);
  if (!message.empty() && message.size() < 0x10000000) {
    const int n = static_cast<int>(message.size());
    const int wide_n = ::MultiByteToWideChar(CP_ACP, 0, message.data(), n, nullptr, 0);
    state.wide.resize(static_cast<std::size_t>(wide_n > 0 ? wide_n : 0));
    if (wide_n > 0) ::MultiByteToWideChar(CP_ACP, 0, message.data(), n, state.wide.data(), wide_n);
  }
  state.owner = hwnd_;
  TEmptyDialog dialog{};
  dialog.header.style = kBoxStyle;
  dialog.header.dwExtendedStyle = kBoxExStyle;
  // Made at its size: laid out for the owner's screen first, the client
  // area in the template's dialog units (rounded up). The layout when the
  // box is made then gives the exact size, before it is shown.
  LayOut(nullptr, state, nullptr, 0);
  const LONG units = ::GetDialogBaseUnits();
  const int unit_x = LOWORD(units) > 0 ? LOWORD(units) : 8, unit_y = HIWORD(units) > 0 ? HIWORD(units) : 16;
  dialog.header.cx = static_cast<short>(std::min(0x7FFF, (static_cast<int>(state.client.cx) * 4 + unit_x - 1) / unit_x));
  dialog.header.cy = static_cast<short>(std::min(0x7FFF, (static_cast<int>(state.client.cy) * 8 + unit_y - 1) / unit_y));

  HHOOK filter = ::SetWindowsHookExA(WH_MSGFILTER, KeyFilter, nullptr, ::GetCurrentThreadId());
  INT_PTR result = ::DialogBoxIndirectParamA(instance_, &dialog.header, hwnd_, NoticeProc,
                                             reinterpret_cast<LPARAM>(&state));
  if (filter) ::UnhookWindowsHookEx(filter);
  if (hwnd_) ::ShowWindow(hwnd_, SW_HIDE);
  if (result == -1 || result == 0) throw EOutOfResources();
}

}  // namespace linkfix
