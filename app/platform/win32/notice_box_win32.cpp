#include "app/platform/win32/notice_box_win32.h"

#include "app/platform/win32/errors_win32.h"

namespace linkfix {
namespace {

constexpr char kApplicationClass[] = "LinkfixApplication";
constexpr int kMainIcon = 1;
constexpr int kTextId = 100;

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
  HWND owner;
  HFONT font = nullptr;
};

// Lays the box out around the text: the text in the message-box font
// wrapped at half the screen's width, the OK button centred below it, the
// box centred on the screen.
void LayOut(HWND box, TNoticeState& state) {
  NONCLIENTMETRICSA metrics{};
  metrics.cbSize = sizeof metrics;
  if (::SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
    state.font = ::CreateFontIndirectA(&metrics.lfMessageFont);
  HFONT font = state.font ? state.font : static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));

  int screen_w = ::GetSystemMetrics(SM_CXSCREEN);
  int screen_h = ::GetSystemMetrics(SM_CYSCREEN);

  HDC dc = ::GetDC(box);
  HGDIOBJ old = ::SelectObject(dc, font);
  TEXTMETRICA tm{};
  ::GetTextMetricsA(dc, &tm);
  RECT text_rect{0, 0, screen_w / 2, 0};
  const UINT kTextFormat = DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX | DT_LEFT;
  ::DrawTextA(dc, state.text.c_str(), static_cast<int>(state.text.size()), &text_rect, kTextFormat);
  ::SelectObject(dc, old);
  ::ReleaseDC(box, dc);

  // Margins and the button in units of the font, as dialogs measure them.
  int unit_x = tm.tmAveCharWidth > 0 ? tm.tmAveCharWidth : 6;
  int unit_y = tm.tmHeight > 0 ? tm.tmHeight : 13;
  int margin_x = MulDiv(8, unit_x, 4);
  int margin_y = MulDiv(8, unit_y, 8);
  int button_w = MulDiv(50, unit_x, 4);
  int button_h = MulDiv(14, unit_y, 8);

  int text_w = text_rect.right - text_rect.left;
  if (text_w > screen_w / 2) text_w = screen_w / 2;
  int text_h = text_rect.bottom - text_rect.top;
  int content_w = text_w > button_w ? text_w : button_w;
  int client_w = content_w + 2 * margin_x;
  int client_h = margin_y + text_h + margin_y + button_h + margin_y;

  HWND text = ::CreateWindowExA(0, "STATIC", state.text.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX,
                                margin_x, margin_y, text_w, text_h, box, reinterpret_cast<HMENU>(kTextId),
                                nullptr, nullptr);
  HWND ok = ::CreateWindowExA(0, "BUTTON", "OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                              (client_w - button_w) / 2, margin_y + text_h + margin_y, button_w, button_h, box,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDOK)), nullptr, nullptr);
  ::SendMessageA(text, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  ::SendMessageA(ok, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);

  RECT frame{0, 0, client_w, client_h};
  ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongPtrA(box, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(::GetWindowLongPtrA(box, GWL_EXSTYLE)));
  int w = frame.right - frame.left, h = frame.bottom - frame.top;
  ::SetWindowPos(box, nullptr, (screen_w - w) / 2, (screen_h - h) / 2, w, h, SWP_NOZORDER | SWP_NOACTIVATE);

  // The close box stays; the window menu offers nothing that would not
  // apply to a fixed box.
  HMENU menu = ::GetSystemMenu(box, FALSE);
  if (menu) {
    for (int command : {SC_RESTORE, SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE})
      ::DeleteMenu(menu, static_cast<UINT>(command), MF_BYCOMMAND);
  }
  ::SetFocus(ok);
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
      LayOut(box, *state);
      return FALSE;  // the focus is set
    }
    case WM_SHOWWINDOW:
      // The application window's task-bar button stands for the box.
      if (state) ::ShowWindow(state->owner, wp ? SW_SHOWNA : SW_HIDE);
      break;
    case WM_COMMAND:
      // OK, Space on OK, Enter (the default button), Escape and the close
      // box (both IDCANCEL) all end the box alike.
      if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
        ::EndDialog(box, LOWORD(wp));
        return TRUE;
      }
      break;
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
  TNoticeState state{std::string(message), hwnd_};
  TEmptyDialog dialog{};
  dialog.header.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  dialog.header.dwExtendedStyle = WS_EX_DLGMODALFRAME;

  HHOOK filter = ::SetWindowsHookExA(WH_MSGFILTER, KeyFilter, nullptr, ::GetCurrentThreadId());
  INT_PTR result = ::DialogBoxIndirectParamA(instance_, &dialog.header, hwnd_, NoticeProc,
                                             reinterpret_cast<LPARAM>(&state));
  if (filter) ::UnhookWindowsHookEx(filter);
  if (hwnd_) ::ShowWindow(hwnd_, SW_HIDE);
  if (result == -1 || result == 0) throw EOutOfResources();
}

}  // namespace linkfix
