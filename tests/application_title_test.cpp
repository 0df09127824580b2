// ApplicationTitle: the last path part, cut at its first ".", lower-cased
// after the first character, stepping through the path by characters.
#include <gtest/gtest.h>

#include "app/application_title.h"

namespace linkfix {
namespace {

TEST(ApplicationTitle, TitleRules) {
  const struct {
    const char* name;
    unsigned code_page;
    char separator;
    std::string_view path;
    std::string_view title;
  } kCases[] = {
      {"upper-case name, two dots", 932, '\\', "C:\\Tools\\TOOL.V2.EXE", "Tool"},
      {"lower-case name", 932, '\\', "C:\\Tools\\abc.exe", "abc"},
      {"no dot: taken whole", 932, '\\', "C:\\Tools\\LINKFIX", "Linkfix"},
      {"first letter lower stays", 932, '\\', "C:\\Tools\\lINKFIX.EXE", "linkfix"},
      {"no folder", 932, '\\', "REPAIR.EXE", "Repair"},
      {"name starts with a dot", 932, '\\', "C:\\Tools\\.EXE", ""},
      {"path ends in a separator", 932, '\\', "C:\\Tools\\", ""},
      // 表 is 95 5C and ソ is 83 5C: their second byte is no separator.
      {"folder ends in 表", 932, '\\', "C:\\\x95\x5C\\LINKFIX.EXE", "Linkfix"},
      {"folder ends in ソ", 932, '\\', "D:\\\x83\x5C\x83\x74\x83\x67\\\x83\x5C\\TOOL.EXE", "Tool"},
      {"file name ends in 表", 932, '\\', "C:\\x\\AB\x95\x5C.EXE", "Ab\x95\x5C"},
      // ア is 83 41: its second byte is no letter to lower.
      {"trail byte 41 inside", 932, '\\', "C:\\x\\XY\x83\x41.EXE", "Xy\x83\x41"},
      {"trail byte 41 first", 932, '\\', "C:\\x\\\x83\x41X.EXE", "\x83\x41x"},
      // A double-byte first character counts as one; the full-width capital
      // after it is lowered by the code page's rules (Ａ Ｂ -> Ａ ｂ).
      {"double-byte first character", 932, '\\', "C:\\\x82\x60\x82\x61.EXE", "\x82\x60\x82\x82"},
      {"Latin-1 letters", 1252, '\\', "C:\\\xC9\x43OLE\\\xC9\x43OLE.EXE", "\xC9\x63ole"},
      {"Latin-1 first letter lower stays", 1252, '\\', "C:\\\xE9T\xC9.EXE", "\xE9t\xE9"},
      // Linux: '/' separates, names are UTF-8 and only ASCII changes case.
      {"linux install", 65001, '/', "/usr/bin/linkfix", "linkfix"},
      {"linux copy", 65001, '/', "/opt/\xE3\x83\x84\xE3\x83\xBC\xE3\x83\xAB/LINK.FIX.BIN", "Link"},
      {"linux UTF-8 first letter", 65001, '/', "/home/u/\xC3\x89\x43OLE", "\xC3\x89\x63ole"},
      {"linux non-ASCII kept", 65001, '/', "/home/u/A\xC3\x89", "A\xC3\x89"},
      {"linux backslash is a name byte", 65001, '/', "/tmp/A\\B.EXE", "A\\b"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(ApplicationTitle(c.path, TCodePage::ForId(c.code_page), c.separator), c.title) << c.name;
}

// The one helper that every place finding a file name uses.
TEST(ApplicationTitle, FileNamePart) {
  const struct { unsigned code_page; char separator; std::string_view path, name; } kCases[] = {
      {932, '\\', "C:\\Tools\\LINKFIX.EXE", "LINKFIX.EXE"},
      {932, '\\', "C:\\\x95\x5C\\a.exe", "a.exe"},   // 表: its 5C is no separator
      {932, '\\', "C:\\x\\AB\x95\x5C", "AB\x95\x5C"},
      {932, '\\', "NAME", "NAME"},
      {932, '\\', std::string_view("C:\\a.exe\0\\b", 11), "a.exe"},  // a NUL ends the path
      {65001, '/', "/usr/bin/linkfix", "linkfix"},
      {65001, '/', "/tmp/dir/", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(FileNamePart(c.path, TCodePage::ForId(c.code_page), c.separator), c.name) << c.path;
}

}  // namespace
}  // namespace linkfix
