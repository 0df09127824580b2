// linkfix.exe as a user meets it: the notice box and the failure report,
// looked at through the window system while they are open. Needs a display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "ini/platform/win32/windows_api.h"
#include "ini/save_mark.h"
#include "ini/save_policy.h"
#include "test_util.h"
#include "text_util.h"

namespace linkfix {
namespace {

using test::TempDir;
using test::WriteFile;

// linkfix.exe sits one folder above this test program.
std::string LinkfixExe() {
  char self[MAX_PATH];
  DWORD n = ::GetModuleFileNameA(nullptr, self, sizeof self);
  std::string path(self, n);
  path.resize(path.find_last_of('\\'));
  path.resize(path.find_last_of('\\') + 1);
  return path + "linkfix.exe";
}

std::string Text(HWND w) {
  char buf[2048];
  int n = ::GetWindowTextA(w, buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string ClassOf(HWND w) {
  char buf[64];
  int n = ::GetClassNameA(w, buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

class TRun {
 public:
  TRun(const std::string& arguments, const std::string& folder) {
    std::string command = "\"";
    command.append(LinkfixExe()).append("\"").append(arguments);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    started_ = ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si,
                                &pi_) != 0;
  }
  ~TRun() {
    if (!started_) return;
    if (::WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(pi_.hProcess, 99);
    ::CloseHandle(pi_.hThread);
    ::CloseHandle(pi_.hProcess);
  }

  // The program's visible dialog box, waiting up to 20 s for it.
  HWND Box() const {
    for (int i = 0; started_ && i < 400; ++i) {
      struct TFind { DWORD pid; HWND found; } find{pi_.dwProcessId, nullptr};
      ::EnumWindows(
          [](HWND w, LPARAM lp) -> BOOL {
            auto* f = reinterpret_cast<TFind*>(lp);
            DWORD pid = 0;
            ::GetWindowThreadProcessId(w, &pid);
            if (pid != f->pid || !::IsWindowVisible(w) || ClassOf(w) != "#32770") return TRUE;
            f->found = w;
            return FALSE;
          },
          reinterpret_cast<LPARAM>(&find));
      if (find.found) {
        ::WaitForInputIdle(pi_.hProcess, 5000);
        return find.found;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
  }

  // The exit status, waiting up to 20 s; -1 when it did not end.
  long ExitStatus() const {
    if (!started_ || ::WaitForSingleObject(pi_.hProcess, 20000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(pi_.hProcess, &code);
    return static_cast<long>(code);
  }

  DWORD thread_id() const { return pi_.dwThreadId; }

 private:
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
};

std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> children;
  ::EnumChildWindows(
      parent,
      [](HWND w, LPARAM lp) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(lp)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&children));
  return children;
}

class ProgramWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    char display[256];
    if (::GetEnvironmentVariableA("DISPLAY", display, sizeof display) == 0) GTEST_SKIP() << "needs a display";
  }
};

TEST_F(ProgramWin32, NoticeBoxAsTheUserSeesIt) {
  TempDir dir;
  TRun run("", dir.path());
  HWND box = run.Box();
  ASSERT_NE(box, nullptr);

  EXPECT_EQ(Text(box), "linkfix");
  LONG_PTR style = ::GetWindowLongPtrA(box, GWL_STYLE), ex_style = ::GetWindowLongPtrA(box, GWL_EXSTYLE);
  EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU), WS_CAPTION | WS_SYSMENU);
  EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME), 0);
  EXPECT_NE(ex_style & WS_EX_DLGMODALFRAME, 0);

  // One OK button, default and focused, centred below the text; the text
  // is the message as it stands, no wider than half the screen.
  HWND button = nullptr, text = nullptr;
  int buttons = 0;
  for (HWND c : Children(box)) {
    if (ClassOf(c) == "Button") { button = c; ++buttons; }
    if (ClassOf(c) == "Static") text = c;
  }
  ASSERT_EQ(buttons, 1);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(Text(button), "OK");
  EXPECT_EQ(::GetWindowLongPtrA(button, GWL_STYLE) & 0x0F, BS_DEFPUSHBUTTON);
  EXPECT_EQ(test::Utf8(Text(text)), "修正するファイルをEXEファイルのアイコンにドロップしてください");
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  ASSERT_TRUE(::GetGUIThreadInfo(run.thread_id(), &gui));
  EXPECT_EQ(gui.hwndFocus, button);

  int screen_w = ::GetSystemMetrics(SM_CXSCREEN), screen_h = ::GetSystemMetrics(SM_CYSCREEN);
  RECT b, t, k;
  ::GetWindowRect(box, &b);
  ::GetWindowRect(text, &t);
  ::GetWindowRect(button, &k);
  EXPECT_NEAR((b.left + b.right) / 2, screen_w / 2, 1);
  EXPECT_NEAR((b.top + b.bottom) / 2, screen_h / 2, 1);
  EXPECT_LE(t.right - t.left, screen_w / 2);
  EXPECT_GE(k.top, t.bottom);
  EXPECT_NEAR(k.left - b.left, b.right - k.right, 1);

  // The application window: the owner, with the title, shown without size
  // while the box is open (its icon is looked at from the X side).
  HWND owner = ::GetWindow(box, GW_OWNER);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(Text(owner), "linkfix");
  EXPECT_TRUE(::IsWindowVisible(owner));
  RECT o;
  ::GetWindowRect(owner, &o);
  EXPECT_EQ(o.right - o.left, 0);
  EXPECT_EQ(o.bottom - o.top, 0);

  ::PostMessageA(box, WM_CLOSE, 0, 0);  // the close box
  EXPECT_EQ(run.ExitStatus(), 0);
  EXPECT_TRUE(dir.Entries().empty());
}

// Each way of ending the box ends the run alike, with status 0.
TEST_F(ProgramWin32, EveryDismissalEndsTheRunWithStatusZero) {
  TempDir dir;
  const struct { const char* how; UINT msg; WPARAM wp; bool to_button; } kWays[] = {
      {"click on OK", BM_CLICK, 0, true},
      {"close box", WM_SYSCOMMAND, SC_CLOSE, false},
      {"log-off", WM_ENDSESSION, TRUE, false},
  };
  for (const auto& w : kWays) {
    SCOPED_TRACE(w.how);
    TRun run("", dir.path());
    HWND box = run.Box();
    ASSERT_NE(box, nullptr);
    HWND target = w.to_button ? ::GetDlgItem(box, IDOK) : box;
    ASSERT_NE(target, nullptr);
    ::PostMessageA(target, w.msg, w.wp, 0);
    EXPECT_EQ(run.ExitStatus(), 0);
  }
  EXPECT_TRUE(dir.Entries().empty());
}

// Every error kind the program can meet on a file, as the report shows it.
TEST_F(ProgramWin32, FailureReportNamesTheKindTheModuleAndTheFile) {
  TempDir dir;
  WriteFile(dir / "held.ini", "[RerederurIvad]\r\nLinks=1\r\n");
  WriteFile(dir / "ro.ini", "[RerederurIvad]\r\nLinks=1\r\n");
  ::SetFileAttributesA((dir / "ro.ini").c_str(), FILE_ATTRIBUTE_READONLY);
  WriteFile(dir / "utf16.ini", std::string_view("\xFF\xFE[\0", 4));
  // Another program writes to held.ini: the load cannot open it.
  HANDLE writer = ::CreateFileA((dir / "held.ini").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);

  const struct { const char* arg; const char* kind; std::string message; } kCases[] = {
      {"held.ini", "EFOpenError", "ファイル held.ini は開けません."},
      {"ro.ini", "EFCreateError", "ファイル ro.ini を作成できません."},
      {"utf16.ini", "EFormatError", "ファイル utf16.ini の形式が正しくありません."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arg);
    TRun run(std::string(" ") + c.arg, dir.path());
    HWND box = run.Box();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(test::Utf8(Text(box)), "アプリケーション エラー");
    EXPECT_EQ(::GetWindow(box, GW_OWNER), nullptr);
    char text[2048];
    UINT n = ::GetDlgItemTextA(box, 0xFFFF, text, sizeof text);  // the message box's text
    std::string report = test::Utf8(std::string_view(text, n));
    const std::string head = std::string(c.kind) + " がモジュール linkfix.exe の ";
    const std::string tail = " で発生しました。\r\n" + c.message + "\r\n";
    ASSERT_EQ(report.size(), head.size() + 8 + tail.size()) << report;
    EXPECT_EQ(report.substr(0, head.size()), head);
    EXPECT_EQ(report.substr(head.size() + 8), tail);
    EXPECT_EQ(report.substr(head.size(), 8).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    ::PostMessageA(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(run.ExitStatus(), 1);
  }
  ::CloseHandle(writer);
  ::SetFileAttributesA((dir / "ro.ini").c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(test::ReadFile(dir / "held.ini"), "[RerederurIvad]\r\nLinks=1\r\n");
  EXPECT_EQ(test::ReadFile(dir / "ro.ini"), "[RerederurIvad]\r\nLinks=1\r\n");
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"held.ini", "ro.ini", "utf16.ini"}));
}

// The report of an interrupted save into a document of a 75-character
// name (its mark on the document, its journal beside it; the document
// edited since, so that nothing proves it torn), at the DPI of its screen:
// the journal's path, the one the user needs exactly, stands whole
// (wrapped, never shortened), and the box lies on the screen. The
// end-to-end script runs this at 96 and at 144 DPI.
TEST_F(ProgramWin32, AFoundJournalIsNamedWholeForTheDpiOfItsScreen) {
  TempDir dir;
  const std::string name = std::string(71, 'd') + ".ini";
  WriteFile(dir / name, "placeholder");
  BY_HANDLE_FILE_INFORMATION info{};
  HANDLE h = ::CreateFileA((dir / name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_TRUE(::GetFileInformationByHandle(h, &info));
  ::CloseHandle(h);
  const TFileIdentity id{info.dwVolumeSerialNumber, 0,
                         (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  const std::uint64_t nonce = 0x0123456789abcdefu;
  const std::string journal = dir / JournalName(name, id, nonce);
  WriteFile(journal, "old bytes");
  char full[MAX_PATH];
  const DWORD full_n = ::GetFullPathNameA(journal.c_str(), MAX_PATH, full, nullptr);
  const std::string journal_shown(full, full_n);
  const std::string marked = MakeSaveMark(journal_shown, nonce) + "[RerederurIvad]\r\nLinks=1\r\n";
  WriteFile(dir / name, marked);

  TRun run(" " + name, dir.path());
  HWND box = run.Box();
  ASSERT_NE(box, nullptr);
  char text[2048];
  const UINT n = ::GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
  std::string report(text, n), joined;
  for (char c : report)
    if (c != '\r' && c != '\n') joined += c;
  EXPECT_EQ(report.find("..."), std::string::npos) << report;
  EXPECT_NE(joined.find(journal_shown), std::string::npos) << report;
  EXPECT_NE(report.find("\r\n", report.find("\r\n") + 2), report.size() - 2) << "the path is not wrapped";
  RECT b;
  ::GetWindowRect(box, &b);
  EXPECT_GE(b.left, 0);
  EXPECT_GE(b.top, 0);
  EXPECT_LE(b.right, ::GetSystemMetrics(SM_CXSCREEN));
  EXPECT_LE(b.bottom, ::GetSystemMetrics(SM_CYSCREEN));
  std::printf("report of a found journal: %ldx%ld\n", b.right - b.left, b.bottom - b.top);
  ::PostMessageA(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(run.ExitStatus(), 1);
  EXPECT_EQ(test::ReadFile(dir / name), marked);
  EXPECT_EQ(test::ReadFile(journal), "old bytes");
}

// The application manifest, as Windows reads it from the executable: each
// element that tells the system how to treat the program.
TEST(ProgramManifest, TellsTheSystemWhatTheProgramIs) {
  HMODULE exe = ::LoadLibraryExA(LinkfixExe().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr);
  HRSRC found = ::FindResourceA(exe, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr) << "no manifest";
  HGLOBAL loaded = ::LoadResource(exe, found);
  const char* data = static_cast<const char*>(::LockResource(loaded));
  ASSERT_NE(data, nullptr);
  const std::string manifest(data, ::SizeofResource(exe, found));
  ::FreeLibrary(exe);

  // The text of the element `name`, or of its attribute `attribute`.
  auto element = [&](const std::string& name, std::size_t from = 0) -> std::pair<std::string, std::size_t> {
    std::size_t at = manifest.find("<" + name, from);
    if (at == std::string::npos) return {"", at};
    std::size_t close = manifest.find('>', at);
    std::size_t end = manifest.find("</" + name + ">", close);
    std::string text = manifest[close - 1] == '/' || end == std::string::npos ? "" : manifest.substr(close + 1, end - close - 1);
    return {manifest.substr(at, close - at) + "|" + text, at};
  };
  auto attribute = [](const std::string& tag, const std::string& name) {
    std::size_t at = tag.find(" " + name + "=\"");
    if (at == std::string::npos) return std::string("(none)");
    at += name.size() + 3;
    return tag.substr(at, tag.find('"', at) - at);
  };
  auto text_of = [](const std::string& tag) { return tag.substr(tag.find('|') + 1); };

  EXPECT_EQ(attribute(element("requestedExecutionLevel").first, "level"), "asInvoker");
  EXPECT_EQ(attribute(element("requestedExecutionLevel").first, "uiAccess"), "false");
  std::vector<std::string> systems;
  for (auto e = element("supportedOS"); e.second != std::string::npos; e = element("supportedOS", e.second + 1))
    systems.push_back(attribute(e.first, "Id"));
  EXPECT_EQ(systems, (std::vector<std::string>{
                         "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
                         "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
                         "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
                         "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10 and 11
                     }));
  EXPECT_EQ(text_of(element("dpiAwareness").first), "PerMonitorV2, PerMonitor");
  EXPECT_EQ(attribute(element("dpiAwareness").first, "xmlns"), "http://schemas.microsoft.com/SMI/2016/WindowsSettings");
  EXPECT_EQ(text_of(element("dpiAware").first), "true/pm");
  EXPECT_EQ(text_of(element("longPathAware").first), "true");
  EXPECT_EQ(attribute(element("longPathAware").first, "xmlns"), "http://schemas.microsoft.com/SMI/2016/WindowsSettings");
  const std::size_t dependency = manifest.find("<dependentAssembly>");
  ASSERT_NE(dependency, std::string::npos);
  const std::string controls = element("assemblyIdentity", dependency).first;
  EXPECT_EQ(attribute(controls, "name"), "Microsoft.Windows.Common-Controls");
  EXPECT_EQ(attribute(controls, "version"), "6.0.0.0");
  EXPECT_EQ(attribute(controls, "publicKeyToken"), "6595b64144ccf1df");
  EXPECT_EQ(attribute(controls, "type"), "win32");
}

// The notice box at the DPI of its screen: the text drawn in the message
// font for that DPI, and the box made large enough for all of it. The
// end-to-end script runs this at 96 and at 144 DPI and compares the sizes.
TEST_F(ProgramWin32, NoticeBoxIsLaidOutForTheDpiOfItsScreen) {
  TempDir dir;
  TRun run("", dir.path());
  HWND box = run.Box();
  ASSERT_NE(box, nullptr);
  auto user = [](const char* name) { return ::GetProcAddress(::GetModuleHandleA("user32"), name); };
  auto get_dpi = reinterpret_cast<UINT(WINAPI*)(HWND)>(reinterpret_cast<void*>(user("GetDpiForWindow")));
  auto for_dpi = reinterpret_cast<BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT)>(
      reinterpret_cast<void*>(user("SystemParametersInfoForDpi")));
  ASSERT_TRUE(get_dpi && for_dpi) << "this system has no DPI per screen";
  const UINT dpi = get_dpi(box);
  HDC screen = ::GetDC(nullptr);
  const int system_dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  std::printf("notice box: DPI %u (this test process sees %d)\n", dpi, system_dpi);

  HWND text = nullptr, button = nullptr;
  for (HWND c : Children(box)) {
    if (ClassOf(c) == "Static") text = c;
    if (ClassOf(c) == "Button") button = c;
  }
  ASSERT_NE(text, nullptr);
  ASSERT_NE(button, nullptr);
  RECT t, k, b, client;
  ::GetWindowRect(text, &t);
  ::GetWindowRect(button, &k);
  ::GetWindowRect(box, &b);
  ::GetClientRect(box, &client);

  // The message font at the box's DPI, measured here.
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  ASSERT_TRUE(for_dpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi));
  HFONT font = ::CreateFontIndirectW(&metrics.lfMessageFont);
  HDC dc = ::CreateCompatibleDC(nullptr);
  HGDIOBJ old = ::SelectObject(dc, font);
  TEXTMETRICA tm{};
  ::GetTextMetricsA(dc, &tm);
  const std::string message = Text(text);
  RECT one_line{0, 0, 0, 0};
  ::DrawTextA(dc, message.c_str(), static_cast<int>(message.size()), &one_line,
              DT_CALCRECT | DT_SINGLELINE | DT_EXPANDTABS | DT_NOPREFIX);
  ::SelectObject(dc, old);
  ::DeleteDC(dc);
  ::DeleteObject(font);

  // The font grows with the DPI (the system's message font is about 12
  // pixels high at 96 DPI)...
  EXPECT_GE(tm.tmHeight * 96, 11 * static_cast<int>(dpi)) << "a font for another DPI";
  // ...and the text, however it is wrapped at the control's width, has
  // room for all its lines: nothing cut.
  const int width = t.right - t.left;
  ASSERT_GT(width, 0);
  const int lines = (one_line.right - one_line.left + width - 1) / width;
  EXPECT_GE(t.bottom - t.top, lines * tm.tmHeight) << "the text is clipped: " << lines << " lines needed";
  EXPECT_LE(width, ::GetSystemMetrics(SM_CXSCREEN) / 2 + 1);
  EXPECT_GE(k.bottom - k.top, tm.tmHeight) << "the button is lower than its caption";
  EXPECT_LE(k.bottom, b.bottom);
  EXPECT_GE(k.top, t.bottom);
  ::PostMessageA(box, WM_CLOSE, 0, 0);
  EXPECT_EQ(run.ExitStatus(), 0);
}

}  // namespace
}  // namespace linkfix
