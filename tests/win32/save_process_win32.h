// The save in a process of its own (save_file_win32.exe), for the Windows
// file tests that end a run from outside or in the middle of its write.
#pragma once

#include <string>

#include "ini/platform/win32/windows_api.h"

namespace linkfix::test {

// A program of the test build: it sits beside this test program.
inline std::string BesideThisProgram(const std::string& name) {
  char self[MAX_PATH];
  DWORD n = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string exe(self, n);
  return exe.substr(0, exe.find_last_of('\\') + 1) + name;
}

// Loads `path` and saves `text` over it; `how` as save_file_win32.cpp
// takes it (empty: an ordinary run).
class TSaveProcess {
 public:
  TSaveProcess(const std::string& path, const std::string& text, const std::string& how = "") {
    const std::string exe = BesideThisProgram("save_file_win32.exe");
    std::string command = "\"" + exe + "\" \"" + path + "\" \"" + text + "\"";
    if (!how.empty()) command += " " + how;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    started_ = ::CreateProcessA(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                &info_) != 0;
  }
  ~TSaveProcess() {
    if (!started_) return;
    ::TerminateProcess(info_.hProcess, 1);
    ::WaitForSingleObject(info_.hProcess, 30000);
    ::CloseHandle(info_.hProcess);
    ::CloseHandle(info_.hThread);
  }
  TSaveProcess(const TSaveProcess&) = delete;
  TSaveProcess& operator=(const TSaveProcess&) = delete;
  bool started() const { return started_; }
  bool running() const { return started_ && ::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }
  // Ends the run as End task does, and waits until it is gone.
  void End() {
    ::TerminateProcess(info_.hProcess, 1);
    ::WaitForSingleObject(info_.hProcess, 30000);
  }
  // Its exit status once it has ended (within 30 s).
  DWORD Status() {
    ::WaitForSingleObject(info_.hProcess, 30000);
    DWORD status = STILL_ACTIVE;
    ::GetExitCodeProcess(info_.hProcess, &status);
    return status;
  }

 private:
  PROCESS_INFORMATION info_{};
  bool started_ = false;
};

}  // namespace linkfix::test
