// The program's windows on Windows: the hidden application window that
// carries the task-bar button, and the notice box.
#pragma once

#include "ini/platform/win32/windows_api.h"

#include <string>
#include <string_view>

namespace linkfix {

// A pop-up window with a caption and a minimise box, zero pixels in size at
// the centre of the screen, never shown at start-up. While a notice box is
// open it is made visible (it has no size, so it draws nothing) and gives
// the program its one task-bar button with the title and the main icon.
class TApplicationWindow {
 public:
  TApplicationWindow(HINSTANCE instance, const std::string& title);
  ~TApplicationWindow();
  TApplicationWindow(const TApplicationWindow&) = delete;
  TApplicationWindow& operator=(const TApplicationWindow&) = delete;

  HWND handle() const { return hwnd_; }
  void Destroy();
  const std::string& title() const { return title_; }

  // Shows one message in the notice box, modal, owned by this window, and
  // returns when the user dismisses it. Raises when the box cannot be shown.
  void ShowNotice(std::string_view message);

 private:
  HINSTANCE instance_;
  std::string title_;
  HWND hwnd_ = nullptr;
};

}  // namespace linkfix
