// The signal handlers run at any moment of the run, so they touch only
// fixed static state and call only async-signal-safe functions.
#include "ini/platform/posix/signals_posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace linkfix::posix {
namespace {

// ---- Mappings cut short ----

struct TWatchedMapping {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> cut{false};
  std::atomic<bool> used{false};
};

constexpr int kSlots = 16;
TWatchedMapping g_mappings[kSlots];
int g_watching = 0;  // slots in use; the handler is installed while > 0
struct sigaction g_old_bus;
std::uintptr_t g_page_size = 4096;

void OnBus(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  // Only a fault raised by the system for a read of a mapping is ours; one
  // sent by another process carries no address.
  if (info->si_code > 0) {
    for (TWatchedMapping& m : g_mappings) {
      const std::uintptr_t begin = m.begin.load(std::memory_order_relaxed);
      const std::uintptr_t end = m.end.load(std::memory_order_relaxed);
      if (begin == 0 || at < begin || at >= end) continue;
      // The file ends before this page: zero pages in place of the rest,
      // so that the read that faulted goes on and sees zero bytes.
      const std::uintptr_t page = at & ~(g_page_size - 1);
      void* fresh = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (fresh == MAP_FAILED) break;
      m.cut.store(true, std::memory_order_relaxed);
      return;
    }
  }
  // Not ours: what would have happened without this handler.
  ::sigaction(SIGBUS, &g_old_bus, nullptr);
  if ((g_old_bus.sa_flags & SA_SIGINFO) != 0 && g_old_bus.sa_sigaction != nullptr) {
    g_old_bus.sa_sigaction(sig, info, context);
    return;
  }
  if (g_old_bus.sa_handler != SIG_DFL && g_old_bus.sa_handler != SIG_IGN) {
    g_old_bus.sa_handler(sig);
    return;
  }
  // A fault re-runs its instruction and now meets the default action; a
  // signal sent by another process is raised again.
  if (info->si_code <= 0) ::raise(sig);
}

// ---- The new file of an ordinary save ----

constexpr int kTermination[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
char g_temp_name[256];
int g_temp_folder = -1;
volatile sig_atomic_t g_temp_armed = 0;

void OnTermination(int sig) {
  if (g_temp_armed) ::unlinkat(g_temp_folder, g_temp_name, 0);
  // The handler was reset to the default action on entry, and the signal is
  // not held off inside it: raising it again ends the process with it.
  ::raise(sig);
}

}  // namespace

bool TMappingWatch::Start(const void* base, std::size_t length) {
  int slot = 0;
  while (slot < kSlots && g_mappings[slot].used.exchange(true)) ++slot;
  if (slot == kSlots) return false;
  if (g_watching++ == 0) {
    g_page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = OnBus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_old_bus);
  }
  TWatchedMapping& m = g_mappings[slot];
  m.cut.store(false);
  m.end.store(reinterpret_cast<std::uintptr_t>(base) + length);
  m.begin.store(reinterpret_cast<std::uintptr_t>(base));
  slot_ = slot;
  return true;
}

void TMappingWatch::Stop() {
  if (slot_ < 0) return;
  TWatchedMapping& m = g_mappings[slot_];
  m.begin.store(0);
  m.end.store(0);
  m.used.store(false);
  slot_ = -1;
  if (--g_watching == 0) ::sigaction(SIGBUS, &g_old_bus, nullptr);
}

bool TMappingWatch::Cut() const { return slot_ >= 0 && g_mappings[slot_].cut.load(); }

TTempFileGuard::TTempFileGuard() {
  for (int i = 0; i < 4; ++i) {
    if (::sigaction(kTermination[i], nullptr, &old_[i]) != 0) continue;
    if ((old_[i].sa_flags & SA_SIGINFO) != 0 || old_[i].sa_handler != SIG_DFL) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnTermination;
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigemptyset(&action.sa_mask);
    installed_[i] = ::sigaction(kTermination[i], &action, nullptr) == 0;
  }
}

TTempFileGuard::~TTempFileGuard() {
  Disarm();
  for (int i = 0; i < 4; ++i)
    if (installed_[i]) ::sigaction(kTermination[i], &old_[i], nullptr);
}

void TTempFileGuard::Arm(int folder, const char* name) {
  g_temp_armed = 0;
  std::size_t n = std::strlen(name);
  if (n >= sizeof g_temp_name) return;
  std::memcpy(g_temp_name, name, n + 1);
  g_temp_folder = folder;
  g_temp_armed = 1;
}

void TTempFileGuard::Disarm() { g_temp_armed = 0; }

THoldTermination::THoldTermination() {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : kTermination) sigaddset(&held, sig);
  ::sigprocmask(SIG_BLOCK, &held, &old_);
}

THoldTermination::~THoldTermination() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace linkfix::posix
