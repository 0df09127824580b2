// The program's icon (data/linkfix.png), built into the executable so that
// its windows carry it also where it is not installed.
#pragma once

#include <cstddef>

namespace linkfix {

extern const unsigned char kProgramIconPng[];
extern const std::size_t kProgramIconPngSize;

}  // namespace linkfix
