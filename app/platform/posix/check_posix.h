// The check's read on Linux: the document's bytes are copied into a memory
// file while the document is held, and the check loads that copy as the
// repair loads a file, so that the copy costs no page faults of its own.
#pragma once

#include <optional>
#include <string>

#include "app/link_check.h"

namespace linkfix {

// As CheckLinks: none when no file is there; the errors of the load, with
// the document's path in their message.
std::optional<TLinkCheck> CheckLinksThroughMemoryFile(const std::string& path, const TCodePage& code_page);

}  // namespace linkfix
