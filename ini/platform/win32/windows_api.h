// <windows.h> for the program's own files, without the ANSI/wide name
// macros that would rename the core's members of the same name
// (TCodePage::CharNext).
#pragma once

#include <windows.h>

#undef CharNext
