// The document file on Windows: the existence test, the load, and the save
// that replaces the file as a whole or leaves it as it was.
#include <gtest/gtest.h>

#include "ini/errors.h"
#include "ini/file_io.h"
#include "ini/platform/win32/windows_api.h"
#include "test_util.h"

namespace linkfix {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

void Save(const std::string& path, std::string_view text) {
  WriteDocumentFile(path, nullptr, [&](TByteSink& sink) { sink.Write(text.data(), text.size()); });
}

std::optional<std::string> Load(const std::string& path) {
  std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
  if (!file) return std::nullopt;
  return std::string(file->Bytes());
}

// A handle another program might hold on the document.
struct THeld {
  HANDLE h;
  THeld(const std::string& path, DWORD access, DWORD share)
      : h(::CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~THeld() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

TEST(FileIoWin32, LoadSeesFilesOnly) {
  TempDir dir;
  WriteFile(dir / "a.ini", std::string_view("[S]\r\nk=v\0x", 10));
  ::CreateDirectoryA((dir / "folder.ini").c_str(), nullptr);
  EXPECT_EQ(Load(dir / "a.ini"), std::string("[S]\r\nk=v\0x", 10));
  EXPECT_EQ(Load(dir / "missing.ini"), std::nullopt);
  EXPECT_EQ(Load(dir / "folder.ini"), std::nullopt);
  EXPECT_EQ(Load(dir / "no-such-folder/a.ini"), std::nullopt);
  WriteFile(dir / "empty.ini", "");
  EXPECT_EQ(Load(dir / "empty.ini"), "");
}

TEST(FileIoWin32, LoadSharesWithReadersButNotWriters) {
  TempDir dir;
  WriteFile(dir / "a.ini", "[S]\r\n");
  {
    THeld reader(dir / "a.ini", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Load(dir / "a.ini"), "[S]\r\n");
  }
  THeld writer(dir / "a.ini", GENERIC_WRITE, FILE_SHARE_READ);
  ASSERT_NE(writer.h, INVALID_HANDLE_VALUE);
  EXPECT_THROW(Load(dir / "a.ini"), EFOpenError);
}

TEST(FileIoWin32, SaveReplacesOrCreatesAndLeavesNothingBeside) {
  TempDir dir;
  WriteFile(dir / "a.ini", "old text that is longer than the new one\r\n");
  Save(dir / "a.ini", "[S]\r\n\r\n");
  Save(dir / "new.ini", "[T]\r\n\r\n");
  Save(dir / "empty.ini", "");
  EXPECT_EQ(ReadFile(dir / "a.ini"), "[S]\r\n\r\n");
  EXPECT_EQ(ReadFile(dir / "new.ini"), "[T]\r\n\r\n");
  EXPECT_EQ(ReadFile(dir / "empty.ini"), "");
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.ini", "empty.ini", "new.ini"}));
}

// The text arrives in pieces from the document; it still reaches the file
// whole, and a piece that fails leaves the old file.
TEST(FileIoWin32, SaveTakesTheTextInPiecesOrNotAtAll) {
  TempDir dir;
  const std::string path = dir / "a.ini";
  WriteFile(path, "old\r\n");
  WriteDocumentFile(path, nullptr, [](TByteSink& sink) {
    sink.Write("[S]\r\n", 5);
    sink.Write("k=v\r\n", 5);
  });
  EXPECT_EQ(ReadFile(path), "[S]\r\nk=v\r\n");
  EXPECT_THROW(WriteDocumentFile(path, nullptr, [](TByteSink& sink) {
                 sink.Write("[X]\r\n", 5);
                 throw EWriteError();
               }),
               EWriteError);
  EXPECT_EQ(ReadFile(path), "[S]\r\nk=v\r\n");
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.ini"}));
}

TEST(FileIoWin32, SaveFailuresRaiseCreateErrorAndKeepTheFile) {
  TempDir dir;
  ::CreateDirectoryA((dir / "folder.ini").c_str(), nullptr);
  WriteFile(dir / "ro.ini", "[RO]\r\n");
  ::SetFileAttributesA((dir / "ro.ini").c_str(), FILE_ATTRIBUTE_READONLY);
  for (const char* name : {"read.ini", "write.ini", "both.ini"}) WriteFile(dir / name, "[Held]\r\n");
  {
    // Held by another program: for reading with every sharing, for
    // writing, and exclusively.
    THeld reader(dir / "read.ini", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    THeld writer(dir / "write.ini", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    THeld both(dir / "both.ini", GENERIC_READ | GENERIC_WRITE, 0);
    for (const char* name : {"folder.ini", "ro.ini", "read.ini", "write.ini", "both.ini", "no-such-folder/a.ini"}) {
      const std::string path = dir / name;
      try {
        Save(path, "[New]\r\n");
        ADD_FAILURE() << name << " was saved";
      } catch (const EFCreateError& e) {
        EXPECT_EQ(e.Message().substr(e.VerbatimPos(), e.VerbatimLen()), path);
      }
    }
  }
  EXPECT_EQ(ReadFile(dir / "ro.ini"), "[RO]\r\n");
  for (const char* name : {"read.ini", "write.ini", "both.ini"}) EXPECT_EQ(ReadFile(dir / name), "[Held]\r\n") << name;
  ::SetFileAttributesA((dir / "ro.ini").c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"both.ini", "folder.ini", "read.ini", "ro.ini", "write.ini"}));
}

// Shift-JIS names pass through byte for byte: 表 (95 5C) and ソ (83 5C)
// end in the byte of a backslash.
TEST(FileIoWin32, ShiftJisNamesWithBackslashTrailBytes) {
  if (::GetACP() != 932) GTEST_SKIP() << "needs the Japanese code page";
  TempDir dir;
  const std::string path = dir.path() + "\\\x95\x5c\x83\x5c.ini";
  Save(path, "[S]\r\n\r\n");
  EXPECT_EQ(Load(path), "[S]\r\n\r\n");
  Save(path, "[T]\r\n\r\n");
  EXPECT_EQ(Load(path), "[T]\r\n\r\n");
  WIN32_FIND_DATAA found;
  HANDLE find = ::FindFirstFileA((dir.path() + "\\*").c_str(), &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::vector<std::string> names;
  do {
    if (found.cFileName[0] != '.') names.push_back(found.cFileName);
  } while (::FindNextFileA(find, &found));
  ::FindClose(find);
  EXPECT_EQ(names, (std::vector<std::string>{"\x95\x5c\x83\x5c.ini"}));
}

}  // namespace
}  // namespace linkfix
