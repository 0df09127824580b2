/*
 * Shows a box by forking a child that loads the GTK module, then turns the child's exit status
 * into true or false. LearnBoxModule has to run first: it fills two static path buffers, which the
 * child inherits through the fork and tries in order. ShowBox blocks until the child ends.
 */
#include "app/platform/posix/box_posix.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "app/platform/posix/box_module.h"

namespace linkfix {
namespace {

constexpr char kModuleName[] = "linkfix-gtk.so";
// The module's folder relative to the executable's in an installation.
constexpr char kInstalledDir[] = LINKFIX_MODULE_RELATIVE_DIR;

char g_beside[4096] = "";
char g_installed[4096] = "";

void Join(char* out, std::size_t room, const char* dir, std::size_t dir_len, const char* rel) {
  std::size_t rel_len = std::strlen(rel), name_len = std::strlen(kModuleName);
  // The 3 covers two slashes and the NUL; a path that does not fit leaves the buffer empty, which
  // later counts as no candidate.
  if (dir_len + rel_len + name_len + 3 > room) return;
  char* p = out;
  std::memcpy(p, dir, dir_len), p += dir_len, *p++ = '/';
  if (rel_len) std::memcpy(p, rel, rel_len), p += rel_len, *p++ = '/';
  std::memcpy(p, kModuleName, name_len + 1);
}

using TShowBox = int (*)(const char*, const char*, int);

[[noreturn]] void RunChild(const char* title, const char* text, TBoxIcon icon) {
  void* module = nullptr;
  for (const char* path : {g_beside, g_installed})
    if (!module && *path) module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  auto show = module ? reinterpret_cast<TShowBox>(::dlsym(module, "linkfix_show_box")) : nullptr;
  // _Exit flushes no stdio buffers and runs no atexit handlers, so output pending in the parent at
  // the fork is not written twice.
  if (!show) std::_Exit(kLinkfixBoxNoDisplay);
  std::_Exit(show(title, text, icon == TBoxIcon::kStop ? 1 : 0));
}

}  // namespace

void LearnBoxModule(const char* executable_path) {
  const char* slash = std::strrchr(executable_path, '/');
  if (!slash) return;
  // For /opt/bin/linkfix this is 8, and the first candidate becomes /opt/bin/linkfix-gtk.so.
  std::size_t dir_len = static_cast<std::size_t>(slash - executable_path);
  Join(g_beside, sizeof g_beside, executable_path, dir_len, "");
  Join(g_installed, sizeof g_installed, executable_path, dir_len, kInstalledDir);
}

bool ShowBox(const char* title, const char* text, TBoxIcon icon) {
  if (!*g_beside && !*g_installed) return false;
  // With no display named there is none to open: no process, no toolkit.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return false;
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) RunChild(title, text, icon);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A child killed by a signal has no exit status to read, so it counts as not dismissed.
  return WIFEXITED(status) && WEXITSTATUS(status) == kLinkfixBoxDismissed;
}

}  // namespace linkfix
