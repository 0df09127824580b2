// linkfix.exe as a user meets it: the notice box and the failure report,
// looked at through the window system while they are open. Needs a display.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ini/platform/win32/windows_api.h"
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

}  // namespace
}  // namespace linkfix
