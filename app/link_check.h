// What the repair would do to a document, found without changing anything:
// on the document in memory, its saved text is compared with the file's bytes,
// and where that does not already tell, the repair runs on it and its
// text is compared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ini/code_page.h"

namespace linkfix {

struct TLinkCheck {
  // The repair would write other bytes than the file holds.
  bool changes = false;
  // Link sections below the count that the repair would remove without
  // keeping their link, and the links it would keep (the new count).
  std::int64_t dropped = 0;
  std::int32_t kept = 0;
  // The stored count is not the new one (or is missing).
  bool count_changes = false;
  // The file is not in the saved text form: comments, blank lines, spaces
  // around a line, line ends other than CR LF.
  bool form_changes = false;
};

class TIniDocument;

// Checks a document against the bytes it was read from, which stay readable
// meanwhile. The repair may run on the document itself.
TLinkCheck CheckDocument(TIniDocument& doc, std::string_view bytes);

// Reads the document at path and checks it. The file is held (and locked)
// only while it is loaded. None when no file is there. Raises what the load
// raises for a file that cannot be read: EFOpenError, EFormatError,
// EFChangedError, std::bad_alloc; and EFOpenError with the system's
// "is a directory" for a folder.
std::optional<TLinkCheck> CheckLinks(const std::string& path, const TCodePage& code_page);

}  // namespace linkfix
