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
  kList,     // name the documents a repair would change, changing nothing
  kHelp,
  kVersion,
  kRefused,  // an option the program does not take: say which, status 2
};

struct TArguments {
  TRequest request = TRequest::kRepair;
  std::vector<std::string> documents;  // in the order given; empty ones left out
  bool null_after_name = false;        // -z: a name is ended by a NUL (a repair ignores it)
  bool gui = false;                    // --gui: the texts in boxes, where a display opens
  // Why the command line was refused, as GNU getopt says it, without the
  // program's name: "unrecognized option '--bogus'". The user's bytes are
  // in it unchanged: escape it for the terminal.
  std::string refusal;
};

// Reads the arguments after the program's name, as GNU getopt_long reads
// them: short options may be grouped (-nz), a long option may be shortened
// to any prefix that names one option only (--chec), and options and
// documents may come in any order. The first of --help (-h), --version or
// a refused option decides; --list (-l) asks for the names a repair would
// change and comes before --check (-n); --null (-z) ends each name by a
// NUL; --gui shows the texts in boxes. Every other argument is a document.
// An argument that begins with "-" and is no option but names an existing
// file (exists(arg)) is a document too: a file manager passes such names.
// After "--" every argument is a document.
TArguments ReadArguments(const std::vector<std::string_view>& args, bool (*exists)(const std::string& path));

}  // namespace linkfix
