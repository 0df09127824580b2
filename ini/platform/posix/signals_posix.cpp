// The signal handler runs at any moment of the save, so it touches only
// fixed static state and calls only async-signal-safe functions.
#include "ini/platform/posix/signals_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace linkfix::posix {
namespace {

// The signals whose default action ends the process and that arrive from
// outside; faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS)
// keep their own effect.
bool Ending(int sig) {
  switch (sig) {
    case SIGHUP: case SIGINT: case SIGQUIT: case SIGUSR1: case SIGUSR2: case SIGPIPE: case SIGALRM:
    case SIGTERM: case SIGSTKFLT: case SIGXCPU: case SIGXFSZ: case SIGVTALRM: case SIGPROF: case SIGPOLL:
    case SIGPWR:
      return true;
    default:
      return sig >= SIGRTMIN && sig <= SIGRTMAX;
  }
}

char g_temp_name[256];
int g_temp_folder = -1;
volatile sig_atomic_t g_temp_armed = 0;

void OnEnding(int sig) {
  if (g_temp_armed) ::unlinkat(g_temp_folder, g_temp_name, 0);
  // The handler was reset to the default action on entry, and the signal is
  // not held off inside it: raising it again ends the process with it.
  ::raise(sig);
}

// Sets the handler for every ending signal whose action is the default one.
// Once a run: a child made by fork keeps the handler, and its copy of the
// armed name, as it keeps every other.
void SetHandlers() {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old;
    if (!Ending(sig) || ::sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnEnding;
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace

TTempFileGuard::TTempFileGuard() {
  static const bool set = (SetHandlers(), true);
  (void)set;
}

TTempFileGuard::~TTempFileGuard() { Disarm(); }

void TTempFileGuard::Arm(int folder, const char* name) {
  g_temp_armed = 0;
  std::size_t n = std::strlen(name);
  if (n >= sizeof g_temp_name) return;
  std::memcpy(g_temp_name, name, n + 1);
  g_temp_folder = folder;
  g_temp_armed = 1;
}

void TTempFileGuard::Disarm() { g_temp_armed = 0; }

THoldSignals::THoldSignals() {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &old_);
}

THoldSignals::~THoldSignals() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

bool THoldSignals::EndingSignalWaits() const {
  sigset_t waiting;
  if (::sigpending(&waiting) != 0) return false;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!Ending(sig) || sigismember(&waiting, sig) != 1 || sigismember(&old_, sig) == 1) continue;
    struct sigaction now;
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    if ((now.sa_flags & SA_SIGINFO) == 0 && (now.sa_handler == SIG_DFL || now.sa_handler == OnEnding)) return true;
  }
  return false;
}

}  // namespace linkfix::posix
