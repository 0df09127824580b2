// Fresh memory brought in before it is filled, and a hook that the Windows
// tests put in front of the lock that does it: it refuses the lock, as the
// system does past its quota. The program never sets the hook.
#pragma once

#include <cstddef>
#include <functional>

namespace linkfix::win32 {

// Makes the pages of the committed range [p, p + n) present, so that
// filling it takes no fault a page. p is the start of a page.
void MakePresent(char* p, std::size_t n);

// Returns false to refuse the lock of the n bytes at p.
using TLockHook = std::function<bool(const void* p, std::size_t n)>;

// Puts `hook` in front of the lock (an empty one removes it).
void SetLockHook(TLockHook hook);

}  // namespace linkfix::win32
