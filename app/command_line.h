// Splitting the process command line, given as one byte string, into
// arguments the way the program has always read them.
#pragma once

#include <string>
#include <string_view>

#include "ini/code_page.h"

namespace linkfix {

// The argument after the program's own name; empty when there is none.
// Quote bytes open and close quoted runs anywhere in an argument and never
// become part of it; there is no escape character. Characters are stepped
// over with the code page's CharNext, so double-byte characters stay whole.
std::string FirstArgument(std::string_view command_line, const TCodePage& code_page);

}  // namespace linkfix
