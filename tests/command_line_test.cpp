// The first argument of a command line given as one byte string.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"

namespace linkfix {
namespace {

// Each row runs through FirstArgument and DocumentArguments, so the two cannot drift apart on
// where the first argument starts and ends. The program name is part of the line and is skipped by
// the same quoting rules: in `"" a.ini b.ini` the leading pair is passed over, a.ini counts as the
// program, and b.ini is the result.
TEST(CommandLine, FirstArgumentRules) {
  // An empty want stands for no argument at all. The row with a NUL gives its length, 8, because a
  // string_view made from a plain literal would stop at the NUL and the bytes after it would never
  // reach the parser. Literals are split after escapes such as \x01 where a hex digit follows,
  // since the escape would otherwise take in that letter too.
  const struct { const char* name; std::string_view line, want; } kCases[] = {
      {"plain", "linkfix.exe C:\\doc.ini", "C:\\doc.ini"},
      {"further arguments ignored", "linkfix.exe a.ini b.ini", "a.ini"},
      {"quoted program name with spaces", "\"C:\\Program Files\\linkfix.exe\" \"C:\\My Docs\\a b.ini\"", "C:\\My Docs\\a b.ini"},
      {"quotes around part of a path", "x C:\\\"My Docs\"\\a.ini", "C:\\My Docs\\a.ini"},
      {"quote in the middle", "x ab\"c d\"e", "abc de"},
      {"empty quoted run adds nothing", "x a\"\"b", "ab"},
      {"unclosed quote runs to the end", "x \"C:\\a b\\c", "C:\\a b\\c"},
      {"backslash is no escape", "x \"a\\\" b", "a\\"},
      {"tabs and control bytes separate", "x\t\x01" "a.ini\x1f" "b", "a.ini"},
      {"leading quote pair skipped", "x \"\"a.ini", "a.ini"},
      {"several leading quote pairs", "x \"\" \"\"\"\"a.ini", "a.ini"},
      {"nothing after the program", "linkfix.exe", ""},
      {"only blanks", "linkfix.exe    \t ", ""},
      {"only quote pairs", "linkfix.exe \"\" \"\"", ""},
      {"single quote at the end", "linkfix.exe \"\" \"", ""},
      {"empty program name stops the split", "", ""},
      {"quote pair before the program name", "\"\" a.ini b.ini", "b.ini"},
      {"NUL ends the command line", std::string_view("x \0a.ini", 8), ""},
      {"Shift-JIS with trail 5C and 22-free quotes", "x \"C:\\\x83\x5c\x83\x74\\a b.ini\"", "C:\\\x83\x5c\x83\x74\\a b.ini"},
      {"lead byte keeps its following space", "x \x82 b c", "\x82 b"},
      {"lead byte swallows a quote", "x \"\x82\" b\" c", "\x82\" b"},
      {"lead byte at the very end", "x a\x82", "a\x82"},
  };
  // Under 932 the byte 82 is a lead byte and takes the next byte with it, whatever that is. In `x
  // 82 b c` the first blank is therefore a trail byte, the argument runs on to the second blank,
  // and the result is 82, blank, b.
  TCodePage sjis = TCodePage::ForId(932);
  for (const auto& c : kCases) {
    EXPECT_EQ(FirstArgument(c.line, sjis), c.want) << c.name;
    // The documents begin with the first argument, and there are none
    // where it is empty.
    const std::vector<std::string> all = DocumentArguments(c.line, sjis);
    // front() on an empty vector is undefined, so the empty list is turned into an empty string
    // first, which also matches the rows that want nothing.
    EXPECT_EQ(all.empty() ? std::string() : all.front(), c.want) << c.name;
  }
}

// Several documents dropped on the icon: each argument by the first one's
// rules, taken where the one before it ended.
TEST(CommandLine, EveryArgumentAfterTheProgramIsADocument) {
  using V = std::vector<std::string>;
  // These rows fix where one argument stops and the next begins. In `x a" "b c` the quoted blank
  // does not separate, so a and b join into one document and c is the second. In the NUL row the
  // given length of 13 covers b.ini as well, which shows that it is really dropped and not just
  // cut off by the literal.
  const struct { const char* name; std::string_view line; V want; } kCases[] = {
      {"three", "linkfix.exe a.ini b.ini c.ini", {"a.ini", "b.ini", "c.ini"}},
      {"as Explorer quotes them", "\"C:\\Program Files\\linkfix.exe\" \"C:\\My Docs\\a b.ini\" \"C:\\c.ini\"",
       {"C:\\My Docs\\a b.ini", "C:\\c.ini"}},
      {"blanks and control bytes between", "x  a.ini\t\x01" "b.ini \x1f", {"a.ini", "b.ini"}},
      {"a quoted run joins what it touches", "x a\" \"b c", {"a b", "c"}},
      {"quote pairs between arguments skipped", "x a.ini \"\" \"\"\"\"b.ini", {"a.ini", "b.ini"}},
      {"a single quote at the end adds none", "x a.ini \"", {"a.ini"}},
      {"an unclosed quote takes the rest", "x a.ini \"b c.ini d.ini", {"a.ini", "b c.ini d.ini"}},
      {"Shift-JIS trail 5C and a lead byte with its space", "x \x83\x5c.ini \x82 b c",
       {"\x83\x5c.ini", "\x82 b", "c"}},
      {"a quote pair before the program name", "\"\" x a.ini b.ini", {"a.ini", "b.ini"}},
      {"NUL ends the command line", std::string_view("x a.ini\0b.ini", 13), {"a.ini"}},
      {"nothing after the program", "linkfix.exe  \"\"", {}},
      {"empty program name", "", {}},
  };
  TCodePage sjis = TCodePage::ForId(932);
  // Comparing whole vectors checks number, order and bytes together, so an extra empty document
  // from a quote pair or a trailing quote would fail here.
  for (const auto& c : kCases) EXPECT_EQ(DocumentArguments(c.line, sjis), c.want) << c.name;
}

// The counterpart of the lead byte rows above: 1252 has no lead bytes, so 82 holds nothing back
// and a blank or quote after it keeps its meaning.
TEST(CommandLine, SingleByteCodePageStepsByteByByte) {
  TCodePage latin = TCodePage::ForId(1252);
  EXPECT_EQ(FirstArgument("x \x82 b", latin), "\x82");
  // The quote after 82 closes the run and the blank then ends the argument. Under 932 the same
  // quote would be a trail byte and the argument would go on to b.
  EXPECT_EQ(FirstArgument("x \"\x82\" b\"", latin), "\x82");
}

// The Linux command line, already split: options as GNU getopt_long reads
// them, then documents. The cases name the flags only where they are set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

bool ExistsOnlyDashFiles(const std::string& path) { return path == "-file.ini" || path == "--odd" || path == "-nx"; }

// The file system is replaced by ExistsOnlyDashFiles, so the outcome does not depend on the
// working directory. That predicate decides between option and document: -nx exists and is taken
// as a document, while -nxz does not and is read letter by letter until x is refused.
TEST(CommandLine, ArgumentsOnLinux) {
  using R = TRequest;
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    // The program name is not among these, unlike in the byte string tests: the first element can
    // already be a document.
    std::vector<std::string_view> args;
    R request;
    // Order and repeats are kept and empty arguments dropped. The list is empty wherever the
    // request is help, version or a refusal, even if documents were given.
    V documents;
    // The last three members are filled by position, so a row that sets a refusal must spell out
    // both flags before it.
    bool null_after_name = false;
    bool gui = false;
    // A known option is named in full even when it was cut short, so --chec=yes is reported as
    // --check, while an unknown one is quoted as typed, value included.
    std::string refusal = "";
  } kCases[] = {
      {"none", {}, R::kRepair, {}},
      {"one", {"a.ini"}, R::kRepair, {"a.ini"}},
      {"several, in order", {"c.ini", "a.ini", "b.ini"}, R::kRepair, {"c.ini", "a.ini", "b.ini"}},
      {"the same twice", {"a.ini", "a.ini"}, R::kRepair, {"a.ini", "a.ini"}},
      {"empty arguments name nothing", {"", "a.ini", ""}, R::kRepair, {"a.ini"}},
      {"--check", {"--check", "a.ini", "b.ini"}, R::kCheck, {"a.ini", "b.ini"}},
      {"-n after a document", {"a.ini", "-n"}, R::kCheck, {"a.ini"}},
      {"--check alone", {"--check"}, R::kCheck, {}},
      {"--list", {"--list", "a.ini"}, R::kList, {"a.ini"}},
      {"-l with -n: the names only", {"-n", "a.ini", "-l"}, R::kList, {"a.ini"}},
      {"--gui", {"--gui", "a.ini"}, R::kRepair, {"a.ini"}, false, true},
      {"--gui with the check", {"-n", "--gui", "a.ini"}, R::kCheck, {"a.ini"}, false, true},
      {"-- ends the options", {"--", "--check", "-h", "--"}, R::kRepair, {"--check", "-h", "--"}},
      {"check of a document named --check", {"--check", "--", "--check"}, R::kCheck, {"--check"}},
      {"help wins over documents", {"a.ini", "-h", "b.ini"}, R::kHelp, {}},
      {"the first of help and version decides", {"--version", "--help"}, R::kVersion, {}},
      {"help over check", {"--check", "--help", "a.ini"}, R::kHelp, {}},
      {"after --, help is a document", {"--", "--help"}, R::kRepair, {"--help"}},
      {"-z", {"-n", "-z", "a.ini"}, R::kCheck, {"a.ini"}, true},
      {"--null before --check", {"--null", "a.ini", "--check"}, R::kCheck, {"a.ini"}, true},
      {"after --, -z is a document", {"-n", "--", "-z"}, R::kCheck, {"-z"}},
      {"-z without the check", {"-z", "a.ini"}, R::kRepair, {"a.ini"}, true},
      // Short options run together, each as if alone, in order.
      {"-nz", {"-nz", "a.ini"}, R::kCheck, {"a.ini"}, true},
      {"-zl", {"-zl", "a.ini"}, R::kList, {"a.ini"}, true},
      {"-nh: help", {"-nh", "a.ini"}, R::kHelp, {}},
      {"-hx: help before the unknown letter", {"-hx"}, R::kHelp, {}},
      {"-nx: the unknown letter named", {"-nxz"}, R::kRefused, {}, false, false, "invalid option -- 'x'"},
      {"-xh: refused before help", {"-xh"}, R::kRefused, {}, false, false, "invalid option -- 'x'"},
      {"a group that is a file's name", {"-nx"}, R::kRepair, {"-nx"}},
      // A long option may be cut to a prefix that names it alone.
      {"--chec", {"--chec", "a.ini"}, R::kCheck, {"a.ini"}},
      {"--l", {"--l", "a.ini"}, R::kList, {"a.ini"}},
      {"--vers", {"--vers"}, R::kVersion, {}},
      {"--g", {"--g", "a.ini"}, R::kRepair, {"a.ini"}, false, true},
      {"a prefix longer than the name", {"--checks"}, R::kRefused, {}, false, false, "unrecognized option '--checks'"},
      {"unknown option", {"a.ini", "-x"}, R::kRefused, {}, false, false, "invalid option -- 'x'"},
      {"unknown long option", {"--bogus", "a.ini"}, R::kRefused, {}, false, false, "unrecognized option '--bogus'"},
      {"unknown option before help", {"--repair", "--help"}, R::kRefused, {}, false, false, "unrecognized option '--repair'"},
      {"the first refusal is named", {"-x", "--bogus"}, R::kRefused, {}, false, false, "invalid option -- 'x'"},
      {"a value for an option without one", {"--chec=yes"}, R::kRefused, {}, false, false,
       "option '--check' doesn't allow an argument"},
      {"an unknown option with a value", {"--bogus=1"}, R::kRefused, {}, false, false, "unrecognized option '--bogus=1'"},
      {"--=", {"--="}, R::kRefused, {}, false, false, "unrecognized option '--='"},
      {"a lone dash", {"-"}, R::kRefused, {}, false, false, "unrecognized option '-'"},
      {"the bytes of the option as given", {"--\x1b[31m"}, R::kRefused, {}, false, false, "unrecognized option '--\x1b[31m'"},
      {"an existing file named like an option", {"-file.ini", "a.ini"}, R::kRepair, {"-file.ini", "a.ini"}},
      {"an existing file named like a long option", {"--odd"}, R::kRepair, {"--odd"}},
  };
  for (const auto& c : kCases) {
    TArguments got = ReadArguments(c.args, ExistsOnlyDashFiles);
    // Arguments are read from left to right and the first help, version or unknown option settles
    // the request: -hx gives help, -xh a refusal.
    EXPECT_EQ(got.request, c.request) << c.name;
    EXPECT_EQ(got.documents, c.documents) << c.name;
    EXPECT_EQ(got.null_after_name, c.null_after_name) << c.name;
    EXPECT_EQ(got.gui, c.gui) << c.name;
    // Compared for every row, so a message left behind by a request that was accepted fails too.
    EXPECT_EQ(got.refusal, c.refusal) << c.name;
  }
}

}  // namespace
}  // namespace linkfix
