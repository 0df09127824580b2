// Large blocks on Windows: pages of their own, brought in at once. Large
// pages need a privilege that a desktop user does not hold (and Wine
// refuses them outright), so a table of many megabytes would otherwise take
// a fault on every 4 KiB page as it is first written.
#include "ini/platform/win32/memory_win32.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "ini/big_block.h"
#include "ini/platform/win32/windows_api.h"

namespace linkfix {
namespace {

win32::TLockHook& LockHook() {
  static win32::TLockHook hook;
  return hook;
}

bool Lock(char* p, std::size_t n) {
  if (LockHook() && !LockHook()(p, n)) return false;
  if (!::VirtualLock(p, n)) return false;
  ::VirtualUnlock(p, n);
  return true;
}

}  // namespace

void win32::SetLockHook(TLockHook hook) { LockHook() = std::move(hook); }

void win32::MakePresent(char* p, std::size_t n) {
  // A lock brings a piece's pages in in one pass of the system (under Wine,
  // one mlock), well under the cost of a fault a page; it is let go at
  // once, and the pages stay. Past its quota (the working set on Windows,
  // RLIMIT_MEMLOCK under Wine) the lock is refused: then every page is
  // written once, which still spares a read buffer Wine's probe of each
  // fresh page (a read, then a write: two faults a page).
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  constexpr std::size_t kPage = 4096;
  std::size_t done = 0;
  while (done < n) {
    const std::size_t piece = std::min(kPiece, n - done);
    if (!Lock(p + done, piece)) break;
    done += piece;
  }
  volatile char* const pages = p;
  for (std::size_t at = done; at < n; at += kPage) pages[at] = 0;
}

namespace internal {

void* AllocateBlock(std::size_t size) {
  if (size < kBigBlock) {
    void* p = std::malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
  }
  auto* p = static_cast<char*>(::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (!p) throw std::bad_alloc();
  win32::MakePresent(p, size);
  return p;
}

void FreeBlock(void* block, std::size_t size) noexcept {
  if (size < kBigBlock) {
    std::free(block);
  } else {
    ::VirtualFree(block, 0, MEM_RELEASE);
  }
}

}  // namespace internal
}  // namespace linkfix
