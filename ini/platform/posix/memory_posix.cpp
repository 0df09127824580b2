// Large blocks as their own mappings, aligned to and advised for huge pages,
// so that a table of many megabytes faults in a few large pages.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "ini/big_block.h"

namespace linkfix::internal {

void* AllocateBlock(std::size_t size) {
  if (size < kBigBlock) {
    void* p = std::malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
  }
  // Over-ask by one large page and cut the ends off, for the alignment.
  std::size_t span = size + kBigBlock;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto begin = reinterpret_cast<std::uintptr_t>(raw);
  auto aligned = (begin + kBigBlock - 1) & ~(std::uintptr_t{kBigBlock} - 1);
  if (aligned > begin) ::munmap(raw, aligned - begin);
  std::size_t tail = span - (aligned - begin) - size;
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void FreeBlock(void* block, std::size_t size) noexcept {
  if (size < kBigBlock) std::free(block);
  else ::munmap(block, size);
}

}  // namespace linkfix::internal
