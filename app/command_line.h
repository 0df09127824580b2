// Splitting the process command line, given as one byte string, into
// arguments the way the program has always read them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ini/code_page.h"

namespace linkfix {

// The argument after the program's own name; empty when there is none.
// Quote bytes open and close quoted runs anywhere in an argument and never
// become part of it; there is no escape character. Characters are stepped
// over with the code page's CharNext, so double-byte characters stay whole.
std::string FirstArgument(std::string_view command_line, const TCodePage& code_page);

// Every argument after the program's own name, in order: each taken by the
// first argument's rules where the one before it ended. The split ends at
// the first argument that comes out empty (only the end of the command line
// gives one), so the first of them is FirstArgument and there are none
// where it is empty.
std::vector<std::string> DocumentArguments(std::string_view command_line, const TCodePage& code_page);

}  // namespace linkfix

namespace linkfix {

// What a command line already split into arguments asks for (Linux, where
// the options follow that platform's conventions).
enum class TRequest {
  kRepair,   // repair the documents, or ask for one when there are none
  kCheck,    // say what a repair would change, changing nothing
  kHelp,
  kVersion,
  kRefused,  // an option the program does not know: the usage, status 2
};

struct TArguments {
  TRequest request = TRequest::kRepair;
  std::vector<std::string> documents;  // in the order given; empty ones left out
  bool null_after_name = false;        // -z: the check's lines end a name with a NUL
};

// Reads the arguments after the program's name. The first of --help (-h),
// --version or an unknown option decides; --check (-n) asks for the check,
// --null (-z) for its names ended by a NUL (a repair ignores it);
// every other argument is a document. An argument that begins with "-" but
// names an existing file (exists(arg)) is a document too: a file manager
// passes such names. After "--" every argument is a document.
TArguments ReadArguments(const std::vector<std::string_view>& args, bool (*exists)(const std::string& path));

}  // namespace linkfix
