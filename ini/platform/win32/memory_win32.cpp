// Large blocks on Windows: the heap serves them; large pages there need a
// privilege that a desktop user does not hold.
#include <cstdlib>
#include <new>

#include "ini/big_block.h"

namespace linkfix::internal {

void* AllocateBlock(std::size_t size) {
  void* p = std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

void FreeBlock(void* block, std::size_t) noexcept { std::free(block); }

}  // namespace linkfix::internal
