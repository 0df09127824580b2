// The program's own logic, apart from the platform it runs on, and the one
// guarded run that every platform's entry calls.
#pragma once

#include <string>
#include <string_view>

#include "ini/code_page.h"
#include "ini/errors.h"

namespace linkfix {

// What the platform gives the program: its first argument, the code page,
// the notice box and the failure report.
class TProgramHost {
 public:
  virtual ~TProgramHost() = default;
  virtual std::string FirstArgument() = 0;
  virtual const TCodePage& CodePage() const = 0;
  // Shows one Shift-JIS message and returns when the user dismisses it.
  virtual void ShowNotice(std::string_view message) = 0;
  // Shows the failure report for an error that left ProgramMain and returns
  // when it is dismissed; the run then ends with status 1. Must not need
  // memory: it also reports that memory has run out.
  virtual void ReportFailure(const Exception& error) noexcept = 0;
};

// Repairs the document named by the first argument and says so, or asks for
// one. Returns the exit status (0); errors pass to the caller unchanged.
int ProgramMain(TProgramHost& host);

// The program's one top-level handler: runs ProgramMain and reports any
// error that leaves it, an exhausted heap as EOutOfMemory and an error of a
// kind the program does not know under the base kind "Exception". Returns
// the exit status: 0, or 1 after a report.
int RunGuarded(TProgramHost& host) noexcept;

}  // namespace linkfix
