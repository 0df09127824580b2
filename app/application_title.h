// The program's title, from the running executable's own path.
#pragma once

#include <string>
#include <string_view>

#include "ini/code_page.h"

namespace linkfix {

// The file name part of a path: what follows the last separator character
// (a separator byte that is the second byte of a double-byte character does
// not count); the path ends at a NUL.
std::string_view FileNamePart(std::string_view path, const TCodePage& code_page, char separator = '\\');

// The file name part, cut at its first ".", with every letter after the
// first character lower-cased.
std::string ApplicationTitle(std::string_view executable_path, const TCodePage& code_page,
                             char separator = '\\');

}  // namespace linkfix
