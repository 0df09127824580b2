// Another program holding a file open, for the file tests: opens PATH with
// the given access and sharing, sets the event READY, and keeps the file
// until the event RELEASE is set or MS milliseconds have passed.
//
// Usage: hold_file_win32 PATH ACCESS SHARE READY RELEASE MS [lock]
//   ACCESS, SHARE: numbers as CreateFileA takes them (hex with 0x).
//   READY and RELEASE "-": for a shell, which has no events; "holding" on
//   standard output says the file is open, and only MS ends the hold.
//   lock: also locks the whole file (LockFile) while it is held.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 7 && !(argc == 8 && std::strcmp(argv[7], "lock") == 0)) return 2;
  DWORD access = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0));
  DWORD share = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 0));
  HANDLE file = ::CreateFileA(argv[1], access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  if (argc == 8 && !::LockFile(file, 0, 0, MAXDWORD, MAXDWORD)) return 5;
  DWORD ms = static_cast<DWORD>(std::strtoul(argv[6], nullptr, 0));
  if (std::strcmp(argv[4], "-") == 0) {
    std::puts("holding");
    std::fflush(stdout);
    ::Sleep(ms);
    ::CloseHandle(file);
    return 0;
  }
  HANDLE ready = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[4]);
  HANDLE release = ::OpenEventA(SYNCHRONIZE, FALSE, argv[5]);
  if (!ready || !release) return 4;
  ::SetEvent(ready);
  ::WaitForSingleObject(release, ms);
  ::CloseHandle(file);
  return 0;
}
