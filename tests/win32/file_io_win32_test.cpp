// The document file on Windows: the existence test, the load, and the save
// that replaces the file as a whole or leaves it as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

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

TEST(FileIoWin32, LoadIsAViewOfTheFileNotACopy) {
  TempDir dir;
  WriteFile(dir / "a.ini", "[S]\r\nk=v\r\n");
  std::unique_ptr<TDocumentFile> file = OpenDocumentFile(dir / "a.ini");
  ASSERT_TRUE(file);
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_NE(::VirtualQuery(file->Bytes().data(), &info, sizeof info), 0u);
  EXPECT_EQ(info.Type, static_cast<DWORD>(MEM_MAPPED));
  EXPECT_EQ(file->Bytes(), "[S]\r\nk=v\r\n");
  file->CheckBytes();
}

// From the load to the save no other program may write the file; the save
// gives it up, and so does the release of a document that is not saved.
TEST(FileIoWin32, LoadHoldsTheFileAgainstWritersUntilTheSave) {
  TempDir dir;
  const std::string path = dir / "a.ini";
  WriteFile(path, "[S]\r\n");
  auto writable = [&] { return THeld(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE).h != INVALID_HANDLE_VALUE; };
  std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
  EXPECT_FALSE(writable());
  EXPECT_TRUE(THeld(path, GENERIC_READ, FILE_SHARE_READ).h != INVALID_HANDLE_VALUE);
  WriteDocumentFile(path, file.get(), [&](TByteSink& sink) { sink.Write("[T]\r\n", 5); });
  EXPECT_TRUE(writable());
  file.reset();
  EXPECT_EQ(ReadFile(path), "[T]\r\n");
  file = OpenDocumentFile(path);
  EXPECT_FALSE(writable());
  file.reset();
  EXPECT_TRUE(writable());
}

// How the document is laid out beside its other names, and where its new
// file can go.
enum class Layout { kPlain, kHardLinked, kNearMaxPath, kTooLongForANewName };

const char* Name(Layout l) {
  switch (l) {
    case Layout::kPlain: return "plain";
    case Layout::kHardLinked: return "hard-linked";
    case Layout::kNearMaxPath: return "25 bytes below MAX_PATH";
    default: return "no room for a new name";
  }
}

// A folder inside dir whose document path is `length` bytes long.
std::string PathOfLength(const TempDir& dir, std::size_t length) {
  std::string folder = dir.path();
  for (char c = 'a'; folder.size() + 1 + 10 + 1 + 6 <= length; ++c) {
    folder.push_back('\\');
    folder.append(10, c);
    if (!::CreateDirectoryA(folder.c_str(), nullptr)) return "";
  }
  std::string name = "x.ini";
  name.insert(0, length - folder.size() - 1 - name.size(), 'n');
  return folder + "\\" + name;
}

struct TLaidOut {
  std::string path;
  std::string other;  // the second name of a hard-linked document
};

TLaidOut LayOut(const TempDir& dir, Layout layout, std::string_view text) {
  TLaidOut out;
  char full[MAX_PATH];
  ::GetFullPathNameA(dir.path().c_str(), MAX_PATH, full, nullptr);
  switch (layout) {
    case Layout::kPlain: out.path = dir / "a.ini"; break;
    case Layout::kHardLinked: out.path = dir / "a.ini"; out.other = dir / "b.ini"; break;
    case Layout::kNearMaxPath: out.path = PathOfLength(dir, MAX_PATH - 1 - 25); break;
    case Layout::kTooLongForANewName: out.path = PathOfLength(dir, MAX_PATH - 1); break;
  }
  WriteFile(out.path, text);
  if (!out.other.empty()) ::CreateHardLinkA(out.other.c_str(), out.path.c_str(), nullptr);
  return out;
}

DWORD Links(const std::string& path) {
  THeld h(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  BY_HANDLE_FILE_INFORMATION info{};
  ::GetFileInformationByHandle(h.h, &info);
  return info.nNumberOfLinks;
}

// Everything under a folder, nested names included.
std::vector<std::string> Tree(const std::string& folder) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The producer reads the document's own bytes while the save runs, as the
// document does; where the save writes in place, those bytes must still be
// the old ones. Texts that grow and shrink, and one larger than the save's
// buffer.
TEST(FileIoWin32, SaveKeepsLinksAndReadsOnlyOldBytes) {
  const std::string big(3 << 20, 'o');
  for (Layout layout : {Layout::kPlain, Layout::kHardLinked, Layout::kNearMaxPath, Layout::kTooLongForANewName}) {
    for (const std::string& old : {std::string("[old]\r\nk=vvvvvvvvvvvvvvvvvvvv\r\n"), big}) {
      SCOPED_TRACE(std::string(Name(layout)) + ", " + std::to_string(old.size()) + " bytes");
      TempDir dir;
      TLaidOut doc = LayOut(dir, layout, old);
      ASSERT_FALSE(doc.path.empty());
      ASSERT_TRUE(test::ReadFile(doc.path) == old);
      const std::vector<std::string> before = Tree(dir.path());
      for (bool grow : {true, false}) {
        std::unique_ptr<TDocumentFile> file = OpenDocumentFile(doc.path);
        ASSERT_TRUE(file);
        const std::string was(file->Bytes());
        std::string want = grow ? std::string("[new]\r\n") : was.substr(was.size() / 2);
        if (grow) want.append(was).append(was);
        WriteDocumentFile(doc.path, file.get(), [&](TByteSink& sink) {
          std::string_view bytes = file->Bytes();
          if (grow) {
            sink.Write("[new]\r\n", 7);
            for (int i = 0; i < 2; ++i)
              for (std::size_t at = 0; at < bytes.size(); at += 1000)
                sink.Write(bytes.data() + at, std::min<std::size_t>(1000, bytes.size() - at));
          } else {
            sink.Write(bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2);
          }
        });
        file.reset();
        EXPECT_TRUE(test::ReadFile(doc.path) == want) << (grow ? "grown" : "shrunk");
      }
      if (layout == Layout::kHardLinked) {
        EXPECT_EQ(Links(doc.path), 2u);
        EXPECT_TRUE(test::ReadFile(doc.other) == test::ReadFile(doc.path));
      }
      EXPECT_EQ(Tree(dir.path()), before);
    }
  }
}

std::pair<DWORD, DWORD> FileIndex(const std::string& path) {
  THeld h(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  BY_HANDLE_FILE_INFORMATION info{};
  ::GetFileInformationByHandle(h.h, &info);
  return {info.nFileIndexHigh, info.nFileIndexLow};
}

// A plain document is replaced by a new file, not rewritten where it
// stands, also when its path is relative to the current folder.
TEST(FileIoWin32, PlainDocumentIsReplacedByANewFile) {
  TempDir dir;
  char old[MAX_PATH];
  ASSERT_NE(::GetCurrentDirectoryA(MAX_PATH, old), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryA(dir.path().c_str()));
  for (std::string path : {dir / "abs.ini", std::string("rel.ini")}) {
    WriteFile(path, "[S]\r\n");
    auto before = FileIndex(path);
    std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
    WriteDocumentFile(path, file.get(), [](TByteSink& sink) { sink.Write("[T]\r\n", 5); });
    file.reset();
    EXPECT_EQ(ReadFile(path), "[T]\r\n") << path;
    EXPECT_NE(FileIndex(path), before) << path << " was rewritten in place";
  }
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"abs.ini", "rel.ini"}));
  ::SetCurrentDirectoryA(old);
}

// Another program changed the file after the load in a way the load's
// sharing lets through (its write time): the save refuses, the other
// program's bytes stay, and nothing is left beside them.
TEST(FileIoWin32, SaveRefusesAFileChangedSinceTheLoad) {
  for (Layout layout : {Layout::kPlain, Layout::kHardLinked, Layout::kTooLongForANewName}) {
    SCOPED_TRACE(Name(layout));
    TempDir dir;
    TLaidOut doc = LayOut(dir, layout, "[S]\r\n");
    const std::vector<std::string> before = Tree(dir.path());
    std::unique_ptr<TDocumentFile> file = OpenDocumentFile(doc.path);
    {
      THeld other(doc.path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
      ASSERT_NE(other.h, INVALID_HANDLE_VALUE);
      FILETIME t{0x12345678u, 0x01d00000u};
      ASSERT_TRUE(::SetFileTime(other.h, nullptr, nullptr, &t));
    }
    try {
      WriteDocumentFile(doc.path, file.get(), [&](TByteSink& sink) { sink.Write("[New]\r\n", 7); });
      ADD_FAILURE() << "saved over a changed file";
    } catch (const EFChangedError& e) {
      EXPECT_EQ(e.Message().substr(e.VerbatimPos(), e.VerbatimLen()), doc.path);
    }
    file.reset();
    EXPECT_EQ(ReadFile(doc.path), "[S]\r\n");
    EXPECT_EQ(Tree(dir.path()), before);
  }
}

// Another process: hold_file_win32.exe beside this test program.
class TOtherProcess {
 public:
  TOtherProcess(const std::string& path, DWORD access, DWORD share) {
    static int serial = 0;
    const std::string tag = std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++serial);
    const std::string ready_name = "linkfix-ready-" + tag, release_name = "linkfix-release-" + tag;
    ready_ = ::CreateEventA(nullptr, TRUE, FALSE, ready_name.c_str());
    release_ = ::CreateEventA(nullptr, TRUE, FALSE, release_name.c_str());
    char self[MAX_PATH];
    DWORD n = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string exe(self, n);
    exe = exe.substr(0, exe.find_last_of('\\') + 1) + "hold_file_win32.exe";
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, " 0x%lx 0x%lx ", static_cast<unsigned long>(access),
                  static_cast<unsigned long>(share));
    std::string command = "\"" + exe + "\" \"" + path + "\"" + numbers + ready_name + " " + release_name + " 60000";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (::CreateProcessA(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info_)) {
      HANDLE both[2] = {ready_, info_.hProcess};
      holding_ = ::WaitForMultipleObjects(2, both, FALSE, 30000) == WAIT_OBJECT_0;
    }
  }
  ~TOtherProcess() {
    LetGo();
    if (info_.hProcess) {
      ::WaitForSingleObject(info_.hProcess, 30000);
      ::CloseHandle(info_.hProcess);
      ::CloseHandle(info_.hThread);
    }
    ::CloseHandle(ready_);
    ::CloseHandle(release_);
  }
  bool holding() const { return holding_; }
  void LetGo() {
    ::SetEvent(release_);
    if (info_.hProcess) ::WaitForSingleObject(info_.hProcess, 30000);
  }
  // Lets go after `ms` milliseconds, from a thread of this process.
  void LetGoAfter(DWORD ms) {
    timer_ = std::thread([this, ms] {
      ::Sleep(ms);
      ::SetEvent(release_);
    });
  }
  void Join() {
    if (timer_.joinable()) timer_.join();
  }

 private:
  HANDLE ready_ = nullptr, release_ = nullptr;
  PROCESS_INFORMATION info_{};
  bool holding_ = false;
  std::thread timer_;
};

// A virus scanner or indexer holds the document for a moment: the save
// waits for it. One that keeps holding it makes the save fail after about a
// second, with the file intact and nothing left behind.
TEST(FileIoWin32, SaveWaitsBrieflyForAnotherProgramToLetGo) {
  for (bool lets_go : {true, false}) {
    SCOPED_TRACE(lets_go ? "held for a moment" : "held for good");
    TempDir dir;
    const std::string path = dir / "a.ini";
    WriteFile(path, "[Old]\r\n");
    std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
    TOtherProcess other(path, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(other.holding());
    if (lets_go) other.LetGoAfter(300);
    auto start = std::chrono::steady_clock::now();
    try {
      WriteDocumentFile(path, file.get(), [&](TByteSink& sink) { sink.Write("[New]\r\n", 7); });
      EXPECT_TRUE(lets_go) << "saved over a file held open";
    } catch (const EFCreateError&) {
      EXPECT_FALSE(lets_go) << "gave up on a file that was let go";
      auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_GE(waited, std::chrono::milliseconds(500));
      EXPECT_LE(waited, std::chrono::seconds(5));
    }
    other.Join();
    other.LetGo();
    file.reset();
    EXPECT_EQ(ReadFile(path), lets_go ? "[New]\r\n" : "[Old]\r\n");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"a.ini"});
  }
}

}  // namespace
}  // namespace linkfix
