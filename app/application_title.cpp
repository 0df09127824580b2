/*
 * Two scans build the title: one finds where the last path component starts, the other cuts it at
 * its first dot. Both step by CharNext, so a double-byte character's second byte never passes for
 * a separator or dot.
 */
#include "app/application_title.h"

namespace linkfix {

std::string_view FileNamePart(std::string_view path, const TCodePage& cp, char separator) {
  std::size_t start = 0, end = path.size();
  for (std::size_t i = 0; i < path.size();) {
    std::size_t next = cp.CharNext(path, i);
    if (next == i) { end = i; break; }  // a NUL ends the path
    if (next - i == 1 && path[i] == separator) start = next;
    i = next;
  }
  return path.substr(start, end - start);
}

std::string ApplicationTitle(std::string_view path, const TCodePage& cp, char separator) {
  std::string name(FileNamePart(path, cp, separator));
  std::size_t cut = name.size();
  for (std::size_t i = 0; i < name.size();) {
    std::size_t next = cp.CharNext(name, i);
    if (next - i == 1 && name[i] == '.') { cut = i; break; }
    i = next;
  }
  // C:\BIN\FIXER.V2.EXE is cut to FIXER, then becomes Fixer; .cfg leaves nothing.
  name.resize(cut);
  if (!name.empty()) {
    std::size_t first = cp.CharNext(name, 0);
    cp.LowerInPlace(name.data() + first, name.size() - first);
  }
  return name;
}

}  // namespace linkfix
