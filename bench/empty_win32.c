/* A Windows program that does nothing, made by the same cross compiler with
 * the same static runtime as linkfix.exe and taking the same system
 * libraries. Its run under Wine is the start every run of the Windows
 * program pays before its own work: scripts/bench.sh gives it beside
 * "cmd /c exit", which is another program's start. */
#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show) {
  (void)instance;
  (void)previous;
  (void)show;
  /* Never taken: it keeps the window libraries among the imports, as
   * linkfix.exe's are, so that Wine loads them here too. */
  if (command_line[0] == '\x01') {
    MessageBoxA(NULL, "", "", MB_OK);
    RegCloseKey(NULL);
    return GetDeviceCaps(NULL, LOGPIXELSX);
  }
  return 0;
}
