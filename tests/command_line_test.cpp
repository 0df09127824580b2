// The first argument of a command line given as one byte string.
#include <gtest/gtest.h>

#include "app/command_line.h"

namespace linkfix {
namespace {

TEST(CommandLine, FirstArgumentRules) {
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
  TCodePage sjis = TCodePage::ForId(932);
  for (const auto& c : kCases) EXPECT_EQ(FirstArgument(c.line, sjis), c.want) << c.name;
}

TEST(CommandLine, SingleByteCodePageStepsByteByByte) {
  TCodePage latin = TCodePage::ForId(1252);
  EXPECT_EQ(FirstArgument("x \x82 b", latin), "\x82");
  EXPECT_EQ(FirstArgument("x \"\x82\" b\"", latin), "\x82");
}

}  // namespace
}  // namespace linkfix
