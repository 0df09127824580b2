// The notice box as the window system gets it: made at its size, never
// shown smaller than its text and button, and put back to its size where
// something made it smaller once it was shown (a loaded machine under Wine
// left it 1 x 1 pixel). Needs a display.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/messages.h"
#include "app/platform/win32/notice_box_win32.h"
#include "ini/platform/win32/windows_api.h"

namespace linkfix {
namespace {

// What one showing of the box looked like.
struct TSeen {
  SIZE created{0, 0};  // as the system was asked to make it
  SIZE shown{0, 0};    // as it became visible
  SIZE settled{0, 0};  // once the messages of its showing were handled
  RECT contents{0, 0, 0, 0};  // its text and button, in its client area, settled
  RECT client{0, 0, 0, 0};
};

TSeen g_seen;
HWND g_box = nullptr;
bool g_shrink = false;

bool IsBox(HWND w) {
  char name[16];
  return ::GetClassNameA(w, name, sizeof name) > 0 && std::string_view(name) == "#32770";
}

SIZE SizeOf(HWND w) {
  RECT r{};
  ::GetWindowRect(w, &r);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

LRESULT CALLBACK OnCreate(int code, WPARAM wp, LPARAM lp) {
  if (code == HCBT_CREATEWND && IsBox(reinterpret_cast<HWND>(wp))) {
    const CREATESTRUCTA* cs = reinterpret_cast<CBT_CREATEWNDA*>(lp)->lpcs;
    g_seen.created = SIZE{cs->cx, cs->cy};
  }
  return ::CallNextHookEx(nullptr, code, wp, lp);
}

// Once the box's showing is handled: measured, then dismissed.
void CALLBACK Settle(HWND, UINT, UINT_PTR timer, DWORD) {
  ::KillTimer(nullptr, timer);
  if (!g_box) return;
  g_seen.settled = SizeOf(g_box);
  ::GetClientRect(g_box, &g_seen.client);
  RECT all{0, 0, 0, 0};
  for (HWND child = ::GetWindow(g_box, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
    RECT r;
    ::GetWindowRect(child, &r);
    ::MapWindowPoints(nullptr, g_box, reinterpret_cast<POINT*>(&r), 2);
    ::UnionRect(&all, &all, &r);
  }
  g_seen.contents = all;
  ::PostMessageA(g_box, WM_COMMAND, IDOK, 0);
}

LRESULT CALLBACK OnShown(int code, WPARAM wp, LPARAM lp) {
  const auto* m = reinterpret_cast<const CWPRETSTRUCT*>(lp);
  if (code == HC_ACTION && m->message == WM_SHOWWINDOW && m->wParam && IsBox(m->hwnd)) {
    g_box = m->hwnd;
    g_seen.shown = SizeOf(m->hwnd);
    // As a window system that lost the box's size would leave it.
    if (g_shrink) ::SetWindowPos(m->hwnd, nullptr, 0, 0, 1, 1, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    ::SetTimer(nullptr, 0, 30, Settle);
  }
  return ::CallNextHookEx(nullptr, code, wp, lp);
}

class NoticeBoxWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    char display[256];
    if (::GetEnvironmentVariableA("DISPLAY", display, sizeof display) == 0) GTEST_SKIP() << "needs a display";
    create_ = ::SetWindowsHookExA(WH_CBT, OnCreate, nullptr, ::GetCurrentThreadId());
    shown_ = ::SetWindowsHookExA(WH_CALLWNDPROCRET, OnShown, nullptr, ::GetCurrentThreadId());
    ASSERT_TRUE(create_ && shown_);
  }
  void TearDown() override {
    if (create_) ::UnhookWindowsHookEx(create_);
    if (shown_) ::UnhookWindowsHookEx(shown_);
  }
  TSeen Show(TApplicationWindow& app, bool shrink) {
    g_seen = TSeen{};
    g_box = nullptr;
    g_shrink = shrink;
    app.ShowNotice(messages::kCompletion);
    return g_seen;
  }

 private:
  HHOOK create_ = nullptr, shown_ = nullptr;
};

// Shown many times beside busy loops on every core (a bounded count): each
// time the box is made at its size (give or take the rounding of dialog
// units), becomes visible at its full size, and holds its text and button.
TEST_F(NoticeBoxWin32, IsMadeAtItsSizeAndNeverShownSmallerBesideBusyLoops) {
  TApplicationWindow app(::GetModuleHandleA(nullptr), "linkfix");
  const TSeen first = Show(app, false);
  ASSERT_GT(first.settled.cx, 100);
  ASSERT_GT(first.settled.cy, 50);
  std::atomic<bool> busy{true};
  std::vector<std::thread> loops;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    loops.emplace_back([&] {
      volatile unsigned long spin = 0;
      while (busy.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 40 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60); ++i) {
    SCOPED_TRACE(i);
    const TSeen seen = Show(app, false);
    EXPECT_GE(seen.created.cx * 10, first.settled.cx * 9) << "made " << seen.created.cx << " wide";
    EXPECT_GE(seen.created.cy * 10, first.settled.cy * 9) << "made " << seen.created.cy << " high";
    EXPECT_EQ(seen.shown.cx, first.settled.cx);
    EXPECT_EQ(seen.shown.cy, first.settled.cy);
    EXPECT_EQ(seen.settled.cx, first.settled.cx);
    EXPECT_EQ(seen.settled.cy, first.settled.cy);
    EXPECT_LE(seen.contents.right, seen.client.right);
    EXPECT_LE(seen.contents.bottom, seen.client.bottom);
  }
  busy = false;
  for (std::thread& t : loops) t.join();
}

// Made smaller once it was shown, as a lost resize leaves it: the box
// checks its size and takes its own again.
TEST_F(NoticeBoxWin32, ShrunkOnceShownTakesItsSizeAgain) {
  TApplicationWindow app(::GetModuleHandleA(nullptr), "linkfix");
  const TSeen first = Show(app, false);
  const TSeen shrunk = Show(app, true);
  EXPECT_EQ(shrunk.settled.cx, first.settled.cx);
  EXPECT_EQ(shrunk.settled.cy, first.settled.cy);
  EXPECT_LE(shrunk.contents.right, shrunk.client.right);
  EXPECT_LE(shrunk.contents.bottom, shrunk.client.bottom);
}

}  // namespace
}  // namespace linkfix
