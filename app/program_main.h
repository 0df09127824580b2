// The program's own logic, apart from the platform it runs on.
#pragma once

#include <string>
#include <string_view>

#include "ini/code_page.h"

namespace linkfix {

// What the platform gives the program: its first argument, the code page,
// and the notice box.
class TProgramHost {
 public:
  virtual ~TProgramHost() = default;
  virtual std::string FirstArgument() = 0;
  virtual const TCodePage& CodePage() const = 0;
  // Shows one Shift-JIS message and returns when the user dismisses it.
  virtual void ShowNotice(std::string_view message) = 0;
};

// Repairs the document named by the first argument and says so, or asks for
// one. Returns the exit status (0); errors pass to the caller unchanged.
int ProgramMain(TProgramHost& host);

}  // namespace linkfix
