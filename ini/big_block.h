// Memory for the document's large tables (section records, written lines),
// asked of the system in blocks that it may back with large pages: a first
// touch of fresh memory costs more than the work done with it.
#pragma once

#include <cstddef>

namespace linkfix::internal {

// The block size that gets large pages where the system has them.
inline constexpr std::size_t kBigBlock = std::size_t{2} << 20;

// size bytes, uninitialised; raises std::bad_alloc.
void* AllocateBlock(std::size_t size);
void FreeBlock(void* block, std::size_t size) noexcept;

}  // namespace linkfix::internal
