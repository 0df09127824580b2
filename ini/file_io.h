// The document file on this platform: existence test, whole read, and a save
// that replaces the file as a whole or leaves it as it was.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ini/ini_document.h"

namespace linkfix {

struct TFileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

// The file's whole content; none when nothing but perhaps a folder is at the
// path. Raises EFOpenError when an existing file cannot be opened or read.
std::optional<TFileBytes> ReadDocumentFile(const std::string& path);

// Replaces the file at path with what `produce` writes to its sink. Raises
// EFCreateError when the file cannot be created or opened for writing, and
// EWriteError when the text cannot be written in full; either way the file
// keeps its old content.
void WriteDocumentFile(const std::string& path, const std::function<void(TByteSink&)>& produce);

}  // namespace linkfix
