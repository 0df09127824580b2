// Storage details shared by the document's own source files.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace linkfix::internal {

// Owned lines are stored as an LEB128 length followed by the bytes.
inline std::size_t VarintSize(std::size_t v) {
  std::size_t n = 1;
  while (v >= 0x80) { v >>= 7; ++n; }
  return n;
}
inline char* PutVarint(char* p, std::size_t v) {
  while (v >= 0x80) { *p++ = static_cast<char>((v & 0x7F) | 0x80); v >>= 7; }
  *p++ = static_cast<char>(v);
  return p;
}
inline const char* GetVarint(const char* p, std::size_t& v) {
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    auto b = static_cast<unsigned char>(*p++);
    v |= static_cast<std::size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return p;
  }
}

// Calls f(line, entry_begin, entry_end) for every line of a section's block;
// entry_* delimit the stored form (with its length prefix for owned lines).
// `joiner` is the length of the break between loaded lines (1 for LF, 2 for
// CR LF), 0 for an owned block.
template <class F>
void WalkLines(const char* block, std::size_t len, std::size_t joiner, F&& f) {
  const char* end = block + len;
  if (joiner != 0) {
    const char* p = block;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* stop = nl ? nl + 1 - joiner : end;
      f(std::string_view(p, static_cast<std::size_t>(stop - p)), p, stop);
      p = nl ? nl + 1 : end;
    }
  } else {
    for (const char* p = block; p < end;) {
      std::size_t n;
      const char* data = GetVarint(p, n);
      f(std::string_view(data, n), p, data + n);
      p = data + n;
    }
  }
}

}  // namespace linkfix::internal
