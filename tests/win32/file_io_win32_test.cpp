// The document file on Windows: the existence test, the load, and the save
// that replaces the file as a whole or leaves it as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/link_check.h"
#include "ini/errors.h"
#include "ini/file_io.h"
#include "ini/ini_document.h"
#include "ini/platform/win32/memory_win32.h"
#include "ini/platform/win32/windows_api.h"
#include "test_util.h"
#include "win32/save_process_win32.h"

namespace linkfix {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// A run's save: the load, then the save of what it loaded.
void Save(const std::string& path, std::string_view text) {
  std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
  WriteDocumentFile(path, file.get(), [&](TByteSink& sink) { sink.Write(text.data(), text.size()); });
}

std::optional<std::string> Load(const std::string& path) {
  std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
  if (!file) return std::nullopt;
  return std::string(file->Bytes());
}

std::wstring Wide(const std::string& ansi) {
  int n = ::MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(), n);
  return wide;
}

// The "\\?\" form of a path, which the wide calls take at any length.
std::wstring LongW(const std::string& path) {
  std::wstring wide = Wide(path);
  wchar_t full[40000];
  DWORD n = ::GetFullPathNameW(wide.c_str(), 40000, full, nullptr);
  return L"\\\\?\\" + std::wstring(full, n);
}

// A handle another program might hold on the document.
struct THeld {
  HANDLE h;
  THeld(const std::string& path, DWORD access, DWORD share)
      : h(::CreateFileW(LongW(path).c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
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
  std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
  WriteDocumentFile(path, file.get(), [](TByteSink& sink) {
    sink.Write("[S]\r\n", 5);
    sink.Write("k=v\r\n", 5);
  });
  file.reset();
  EXPECT_EQ(ReadFile(path), "[S]\r\nk=v\r\n");
  file = OpenDocumentFile(path);
  EXPECT_THROW(WriteDocumentFile(path, file.get(), [](TByteSink& sink) {
                 sink.Write("[X]\r\n", 5);
                 throw EWriteError();
               }),
               EWriteError);
  file.reset();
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
    // A document held open for writing is refused at the load already.
    const struct { const char* name; const char* kind; } kRefused[] = {
        {"folder.ini", "EFCreateError"}, {"ro.ini", "EFCreateError"},   {"read.ini", "EFCreateError"},
        {"write.ini", "EFOpenError"},    {"both.ini", "EFOpenError"},   {"no-such-folder/a.ini", "EFCreateError"},
    };
    for (const auto& c : kRefused) {
      const std::string path = dir / c.name;
      try {
        Save(path, "[New]\r\n");
        ADD_FAILURE() << c.name << " was saved";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.KindName(), c.kind) << c.name;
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

// The load copies the file into memory of this process: the bytes stay
// readable, unchanged, after the file is replaced.
TEST(FileIoWin32, LoadIsACopyInTheProcesssOwnMemory) {
  TempDir dir;
  const std::string path = dir / "a.ini";
  WriteFile(path, "[S]\r\nk=v\r\n");
  std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
  ASSERT_TRUE(file);
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_NE(::VirtualQuery(file->Bytes().data(), &info, sizeof info), 0u);
  EXPECT_EQ(info.Type, static_cast<DWORD>(MEM_PRIVATE));
  file->CheckBytes();
  WriteDocumentFile(path, file.get(), [&](TByteSink& sink) { sink.Write("[T]\r\n", 5); });
  EXPECT_EQ(file->Bytes(), "[S]\r\nk=v\r\n");
  EXPECT_EQ(ReadFile(path), "[T]\r\n");
}

// A file that is no text is read only up to the block that holds its first
// NUL: a large one costs a few megabytes, wherever the NUL is in the first
// block, and a lone NUL in any part of the 64 bytes the search takes at a
// time is seen. A NUL in the last byte is still seen.
TEST(FileIoWin32, LoadStopsAfterTheBlockThatHoldsTheFirstNul) {
  TempDir dir;
  constexpr std::size_t kSize = std::size_t{64} << 20;
  const struct { const char* name; std::size_t nul_at; char after; } kCases[] = {
      {"first byte", 0, '\0'},
      {"middle", 5000000, '\0'},
      {"last byte", kSize - 1, '\0'},
      {"lone, last of the first 64", 63, 'a'},
      {"lone, in the second 16 of 64", 64 + 17, 'a'},
      {"lone, in the third 16 of 64", 64 + 40, 'a'}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "binary.ini";
    // 'a' up to the NUL, then zeros or more 'a' to the end.
    std::string content(kSize, c.after);
    std::fill(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(c.nul_at), 'a');
    content[c.nul_at] = '\0';
    WriteFile(path, content);
    std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
    ASSERT_TRUE(file);
    std::string_view bytes = file->Bytes();
    ASSERT_GT(bytes.size(), c.nul_at);
    EXPECT_EQ(bytes[c.nul_at], '\0');
    EXPECT_EQ(bytes.find('\0'), c.nul_at);
    if (c.nul_at < (std::size_t{8} << 20)) {
      EXPECT_LE(bytes.size(), std::size_t{8} << 20);
    }
    file->CheckBytes();
    file.reset();
    EXPECT_THROW(LoadDocument(path, TCodePage::ForId(932)), EFormatError);
  }
}

// The snapshot's pages and a large table's are brought in by a lock, or,
// where the system refuses it, by a write to each page: either way, and
// where the refusals begin part of the way, the load holds the file's bytes
// whole at every size around a page, a lock's piece and a read's block.
TEST(FileIoWin32, LoadHoldsTheBytesWhetherTheLockIsGivenOrRefused) {
  TempDir dir;
  const std::string path = dir / "a.ini";
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::size_t kSizes[] = {1, 4095, 4096, 4097, kMiB, kMiB + 1, 4 * kMiB, 4 * kMiB + 4097, 9 * kMiB + 123};
  const struct { const char* name; int refused_from; } kRoads[] = {
      {"lock given", -1}, {"lock refused", 0}, {"refused from the third", 2}};
  for (const auto& road : kRoads) {
    SCOPED_TRACE(road.name);
    int locks = 0;
    win32::SetLockHook([&](const void*, std::size_t) {
      const int asked = locks++;
      return road.refused_from < 0 || asked < road.refused_from;
    });
    for (std::size_t size : kSizes) {
      SCOPED_TRACE(size);
      std::string content(size, '\0');
      for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
      WriteFile(path, content);
      locks = 0;
      std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
      ASSERT_TRUE(file);
      EXPECT_TRUE(file->Bytes() == content);
      EXPECT_GE(locks, 1);
    }
    // Enough sections for the records' large blocks: every one is read back.
    std::string text;
    constexpr int kSections = 300000;
    for (int i = 0; i < kSections; ++i) text += "[S" + std::to_string(i) + "]\r\nk=" + std::to_string(i) + "\r\n";
    WriteFile(path, text);
    TIniDocumentPtr doc = LoadDocument(path, TCodePage::ForId(932));
    int seen = 0;
    for (TSectionId s = FirstSection(*doc); s != kNoSection; s = NextSection(*doc, s), ++seen) {
      ASSERT_EQ(SectionName(*doc, s), "S" + std::to_string(seen));
      ASSERT_EQ(FindValue(*doc, s, "k"), std::to_string(seen));
    }
    EXPECT_EQ(seen, kSections);
    win32::SetLockHook({});
  }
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

// The check reads the document and lets the file go before it looks at
// the links: another program may then write the file, and the check goes on
// with the bytes it loaded.
TEST(FileIoWin32, CheckLetsTheFileGoAndKeepsTheBytesItRead) {
  TempDir dir;
  const std::string path = dir / "a.ini";
  const std::string text = "[RerederurIvad]\r\nLinks=0\r\n\r\n";
  WriteFile(path, text);
  auto writable = [&] { return THeld(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE).h != INVALID_HANDLE_VALUE; };
  TIniDocumentPtr doc = LoadDocument(path, TCodePage::ForId(932));
  EXPECT_FALSE(writable());
  std::optional<std::string_view> bytes = LetGoOfFile(*doc);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(writable());
  WriteFile(path, "[Other]\r\n");
  EXPECT_EQ(*bytes, text);
  const TLinkCheck check = CheckDocument(*doc, *bytes);
  EXPECT_FALSE(check.changes);
  EXPECT_FALSE(check.form_changes);
  EXPECT_EQ(check.kept, 0);
}

// ---- Paths of any length, for the tests' own look at the files ----

std::optional<std::string> ReadLong(const std::string& path) {
  HANDLE h = ::CreateFileW(LongW(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char buf[1 << 16];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  ::CloseHandle(h);
  return text;
}

void WriteLong(const std::string& path, std::string_view text) {
  HANDLE h = ::CreateFileW(LongW(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path.size() << " bytes";
  DWORD n = 0;
  ASSERT_TRUE(::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
  ::CloseHandle(h);
}

// Names of the files under a folder, nested ones included.
void TreeInto(const std::wstring& folder, std::vector<std::string>& names) {
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      TreeInto(folder + L"\\" + name, names);
    } else {
      char ansi[1024];
      int n = ::WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, ansi, sizeof ansi, nullptr, nullptr);
      names.emplace_back(ansi, n > 0 ? n - 1 : 0);
    }
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
}

std::vector<std::string> Tree(const std::string& folder) {
  std::vector<std::string> names;
  TreeInto(LongW(folder), names);
  std::sort(names.begin(), names.end());
  return names;
}

void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring inner = folder + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(inner);
      } else {
        ::SetFileAttributesW(inner.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(inner.c_str());
      }
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(folder.c_str());
}

// A TempDir whose deep folders the standard library cannot remove: they go
// first, through the long form.
class TDeepDir : public TempDir {
 public:
  ~TDeepDir() { RemoveTree(LongW(path())); }
};

// How the document is laid out beside its other names, and where its new
// file can go.
enum class Layout { kPlain, kHardLinked, kNearMaxPath, kMaxPath, kDeep300, kDeep1000 };

const char* Name(Layout l) {
  switch (l) {
    case Layout::kPlain: return "plain";
    case Layout::kHardLinked: return "hard-linked";
    case Layout::kNearMaxPath: return "25 bytes below MAX_PATH";
    case Layout::kMaxPath: return "MAX_PATH - 1 bytes";
    case Layout::kDeep300: return "300 bytes deep";
    default: return "1,000 bytes deep";
  }
}

// A document path `length` bytes long inside dir, its folders made.
std::string PathOfLength(const TempDir& dir, std::size_t length) {
  char full[MAX_PATH];
  DWORD n = ::GetFullPathNameA(dir.path().c_str(), MAX_PATH, full, nullptr);
  std::string folder(full, n);
  for (char c = 'a'; folder.size() + 1 + 10 + 1 + 6 <= length; c = c == 'z' ? 'a' : static_cast<char>(c + 1)) {
    folder.push_back('\\');
    folder.append(10, c);
    if (!::CreateDirectoryW(LongW(folder).c_str(), nullptr)) return "";
  }
  std::string name = "x.ini";
  name.insert(0, length - folder.size() - 1 - name.size(), 'n');
  return folder + "\\" + name;
}

struct TLaidOut {
  std::string path;
  std::string other;  // the second name of a hard-linked document
};

std::string PathFor(const TempDir& dir, Layout layout) {
  switch (layout) {
    case Layout::kPlain:
    case Layout::kHardLinked: return dir / "a.ini";
    case Layout::kNearMaxPath: return PathOfLength(dir, MAX_PATH - 1 - 25);
    case Layout::kMaxPath: return PathOfLength(dir, MAX_PATH - 1);
    case Layout::kDeep300: return PathOfLength(dir, 300);
    default: return PathOfLength(dir, 1000);
  }
}

TLaidOut LayOut(const TempDir& dir, Layout layout, std::string_view text) {
  TLaidOut out;
  out.path = PathFor(dir, layout);
  if (layout == Layout::kHardLinked) out.other = dir / "b.ini";
  WriteLong(out.path, text);
  if (!out.other.empty()) ::CreateHardLinkA(out.other.c_str(), out.path.c_str(), nullptr);
  return out;
}

constexpr Layout kEveryLayout[] = {Layout::kPlain,   Layout::kHardLinked, Layout::kNearMaxPath,
                                   Layout::kMaxPath, Layout::kDeep300,    Layout::kDeep1000};

DWORD Links(const std::string& path) {
  THeld h(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  BY_HANDLE_FILE_INFORMATION info{};
  ::GetFileInformationByHandle(h.h, &info);
  return info.nNumberOfLinks;
}

// The producer reads the document's own bytes while the save runs, as the
// document does; where the save writes in place, those bytes must still be
// the old ones. Texts that grow and shrink, and one larger than the save's
// buffer.
TEST(FileIoWin32, SaveKeepsLinksAndReadsOnlyOldBytes) {
  const std::string big(3 << 20, 'o');
  for (Layout layout : kEveryLayout) {
    for (const std::string& old : {std::string("[old]\r\nk=vvvvvvvvvvvvvvvvvvvv\r\n"), big}) {
      SCOPED_TRACE(std::string(Name(layout)) + ", " + std::to_string(old.size()) + " bytes");
      TDeepDir dir;
      TLaidOut doc = LayOut(dir, layout, old);
      ASSERT_FALSE(doc.path.empty());
      ASSERT_TRUE(ReadLong(doc.path) == old);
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
        EXPECT_TRUE(ReadLong(doc.path) == want) << (grow ? "grown" : "shrunk");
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
  for (Layout layout : kEveryLayout) {
    SCOPED_TRACE(Name(layout));
    TDeepDir dir;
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
    EXPECT_EQ(ReadLong(doc.path), "[S]\r\n");
    EXPECT_EQ(Tree(dir.path()), before);
  }
}

// Another process: hold_file_win32.exe beside this test program.
class TOtherProcess {
 public:
  TOtherProcess(const std::string& path, DWORD access, DWORD share, bool lock = false) {
    static int serial = 0;
    const std::string tag = std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++serial);
    const std::string ready_name = "linkfix-ready-" + tag, release_name = "linkfix-release-" + tag;
    ready_ = ::CreateEventA(nullptr, TRUE, FALSE, ready_name.c_str());
    release_ = ::CreateEventA(nullptr, TRUE, FALSE, release_name.c_str());
    const std::string exe = test::BesideThisProgram("hold_file_win32.exe");
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, " 0x%lx 0x%lx ", static_cast<unsigned long>(access),
                  static_cast<unsigned long>(share));
    std::string command = "\"" + exe + "\" \"" + path + "\"" + numbers + ready_name + " " + release_name + " 60000" +
                          (lock ? " lock" : "");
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

// A run ended from outside (End task, a log-off) while its save waits for a
// document another program holds: the new file with the whole new text
// does not outlive it, and the document keeps its old bytes.
TEST(FileIoWin32, ARunEndedWhileItsSaveWaitsLeavesNoNewFile) {
  TempDir dir;
  const std::string path = dir / "a.ini";
  WriteFile(path, "[Old]\r\n");
  TOtherProcess other(path, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(other.holding());
  test::TSaveProcess save(path, "[New]\r\n");
  ASSERT_TRUE(save.started());
  // The new file is there while the save waits, for about a second.
  bool seen = false;
  while (!seen && save.running()) {
    seen = dir.Entries().size() == 2;
    if (!seen) ::Sleep(5);
  }
  ASSERT_TRUE(seen) << "the save ended before its new file was seen";
  save.End();
  other.LetGo();
  EXPECT_EQ(ReadFile(path), "[Old]\r\n");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"a.ini"});
}

// Sets a file's last-write time, in the 100 ns steps of a FILETIME.
void SetWritten(const std::string& path, ULONGLONG when) {
  THeld h(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  FILETIME t{static_cast<DWORD>(when), static_cast<DWORD>(when >> 32)};
  ASSERT_TRUE(::SetFileTime(h.h, nullptr, nullptr, &t));
}

// The start of the name of a new file for the document at `path` with its
// identity now, as the save makes it.
std::string NewFileStem(const std::string& name, const std::string& path) {
  THeld h(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  BY_HANDLE_FILE_INFORMATION info{};
  ::GetFileInformationByHandle(h.h, &info);
  char stem[64];
  std::snprintf(stem, sizeof stem, ".linkfix-new-%08lx-%08lx%08lx-", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
  return "." + name + stem;
}

// A new file that outlived a run (the system went down under it) has the
// document's name and identity in the program's own form, and no process
// holds it: the next save of that document removes it. Nothing else is
// removed: not a file of the same form that a running save holds, nor one
// of another document, nor a user's or another program's temporary file
// however old (GetTempFileNameW's "~lf1a2b.tmp" among them).
TEST(FileIoWin32, ASaveRemovesOnlyTheNewFilesThatItsOwnRunsLeft) {
  TempDir dir;
  FILETIME now_time;
  ::GetSystemTimeAsFileTime(&now_time);
  const ULONGLONG now = (static_cast<ULONGLONG>(now_time.dwHighDateTime) << 32) | now_time.dwLowDateTime;
  const ULONGLONG before_start = now - ::GetTickCount64() * 10000 - 36000000000ULL;  // an hour before
  WriteFile(dir / "a.ini", "[Old]\r\n");
  WriteFile(dir / "b.ini", "[B]\r\n");
  const std::string stem = NewFileStem("a.ini", dir / "a.ini"), other = NewFileStem("b.ini", dir / "b.ini");
  wchar_t made[MAX_PATH];
  ASSERT_NE(::GetTempFileNameW(LongW(dir.path()).c_str(), L"~lf", 0, made), 0u);
  const std::string made_name = [&] {
    std::wstring w(made);
    w = w.substr(w.find_last_of(L'\\') + 1);
    return std::string(w.begin(), w.end());
  }();
  const struct { std::string name; bool stays; } kFiles[] = {
      {stem + "0badc0de", false},
      {stem + "12345678", true},    // held by a running save (below)
      {stem + "0badc0de1", true},   {stem + "0badc0dz", true},
      {".b.ini" + stem.substr(6) + "0badc0de", true},  // another name of the same identity
      {other + "0badc0de", true},   // another document
      {"~lf1a2b.tmp", true},        {"~lf5e6f.bak", true},
      {made_name, true},            {"other.tmp", true},
  };
  for (const auto& f : kFiles) {
    if (f.name != made_name) WriteFile(dir / f.name, "text");
    SetWritten(dir / f.name, before_start);
  }
  ::CreateDirectoryA((dir / (stem + "deadbeef")).c_str(), nullptr);
  TOtherProcess running(dir / (stem + "12345678"), GENERIC_READ | GENERIC_WRITE | DELETE, 0);
  ASSERT_TRUE(running.holding());
  Save(dir / "a.ini", "[New]\r\n");
  running.LetGo();
  std::vector<std::string> want{"a.ini", "b.ini", stem + "deadbeef"};
  for (const auto& f : kFiles)
    if (f.stays) want.push_back(f.name);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dir.Entries(), want);
  EXPECT_EQ(ReadFile(dir / "a.ini"), "[New]\r\n");
}

// A run ended as the new file takes the document's name, or before: the
// document keeps its old bytes at its name; a new file that the run had
// already unmarked goes with the next save, which repairs as usual.
TEST(FileIoWin32, ARunEndedAroundTheRenameLeavesTheDocumentAndNothingThatOutlivesTheNextSave) {
  for (const char* how : {"end-at-give", "end-at-rename"}) {
    SCOPED_TRACE(how);
    TempDir dir;
    const std::string path = dir / "a.ini";
    WriteFile(path, "[Old]\r\n");
    {
      test::TSaveProcess save(path, "[New]\r\n", how);
      ASSERT_TRUE(save.started());
      EXPECT_EQ(save.Status(), 9u);
    }
    EXPECT_EQ(ReadFile(path), "[Old]\r\n");
    const std::vector<std::string> left = dir.Entries();
    if (std::string(how) == "end-at-give") {
      // Still marked for removal: gone with the run.
      EXPECT_EQ(left, std::vector<std::string>{"a.ini"});
    } else {
      ASSERT_EQ(left.size(), 2u);
      EXPECT_EQ(left[0].rfind(NewFileStem("a.ini", path), 0), 0u) << left[0];
    }
    Save(path, "[Newer]\r\n");
    EXPECT_EQ(ReadFile(path), "[Newer]\r\n");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"a.ini"});
  }
}

// A save whose load found no file, where another program made one since:
// refused, the other program's file kept, nothing left beside it.
TEST(FileIoWin32, ASaveOfANewDocumentKeepsAFileAnotherProgramMadeSince) {
  TempDir dir;
  const std::string path = dir / "new.ini";
  std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
  ASSERT_FALSE(file);
  WriteFile(path, "[Theirs]\r\n");
  try {
    WriteDocumentFile(path, file.get(), [](TByteSink& sink) { sink.Write("[Ours]\r\n", 8); });
    ADD_FAILURE() << "saved over another program's file";
  } catch (const EFChangedError& e) {
    EXPECT_EQ(e.Message().substr(e.VerbatimPos(), e.VerbatimLen()), path);
  }
  EXPECT_EQ(ReadFile(path), "[Theirs]\r\n");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"new.ini"});
}

// Whether a range that another process has locked refuses our reads here
// (Wine does not enforce such locks).
bool LocksKeepReadersOut() {
  TempDir dir;
  const std::string path = dir / "probe";
  WriteFile(path, "x");
  TOtherProcess other(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true);
  THeld reader(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  char c;
  DWORD n = 0;
  return other.holding() && !::ReadFile(reader.h, &c, 1, &n, nullptr);
}

// The same for the load: a program that holds the document in a way that
// keeps our read out (open for writing, or a locked range) for a moment is
// waited for; one that keeps it makes the load fail after about a second.
TEST(FileIoWin32, LoadWaitsBrieflyForAnotherProgramToLetGo) {
  const struct { const char* how; DWORD access, share; bool lock; } kHolds[] = {
      {"open for writing", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {"locked", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
  };
  for (const auto& hold : kHolds) {
    if (hold.lock && !LocksKeepReadersOut()) {
      std::printf("note: this system lets a locked range be read; the locked rows are left out\n");
      continue;
    }
    for (bool lets_go : {true, false}) {
      SCOPED_TRACE(std::string(hold.how) + (lets_go ? ", for a moment" : ", for good"));
      TempDir dir;
      const std::string path = dir / "a.ini";
      WriteFile(path, "[Old]\r\n");
      TOtherProcess other(path, hold.access, hold.share, hold.lock);
      ASSERT_TRUE(other.holding());
      if (lets_go) other.LetGoAfter(300);
      auto start = std::chrono::steady_clock::now();
      try {
        EXPECT_EQ(Load(path), "[Old]\r\n");
        EXPECT_TRUE(lets_go) << "read a file held by another program";
      } catch (const EFOpenError& e) {
        EXPECT_FALSE(lets_go) << "gave up on a file that was let go";
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(500));
        EXPECT_LE(waited, std::chrono::seconds(5));
        EXPECT_EQ(e.Message().substr(e.VerbatimPos(), e.VerbatimLen()), path);
      }
      other.Join();
    }
  }
}

// Only "not found" means no file; a name the system will not look at is
// an open error, not a new document.
TEST(FileIoWin32, LoadTakesOnlyNotFoundForNoFile) {
  TempDir dir;
  WriteFile(dir / "ab.ini", "[S]\r\n");
  EXPECT_EQ(Load(dir / "missing.ini"), std::nullopt);
  EXPECT_EQ(Load(dir / "missing/a.ini"), std::nullopt);
  // Wildcards are no part of a file name (FindFirstFileA once took them as
  // a pattern); a nul-free but invalid name cannot be looked at.
  for (const char* name : {"a?.ini", "x?.ini", "a*.ini", "a|b.ini"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(Load(dir / name), EFOpenError);
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"ab.ini"});
}

// Documents past MAX_PATH: a missing one is created there, then loaded and
// saved again through the new file. (Under Wine the whole path, made a
// Unix path, must stay within Linux's PATH_MAX of 4,096 bytes, the new
// file's longer name beside the document included.)
TEST(FileIoWin32, DeepDocumentsAreCreatedLoadedAndReplaced) {
  for (std::size_t length : {300u, 1000u, 3800u}) {
    SCOPED_TRACE(length);
    TDeepDir dir;
    const std::string path = PathOfLength(dir, length);
    ASSERT_EQ(path.size(), length);
    EXPECT_EQ(Load(path), std::nullopt);
    Save(path, "[S]\r\n\r\n");
    EXPECT_EQ(ReadLong(path), "[S]\r\n\r\n");
    std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Bytes(), "[S]\r\n\r\n");
    WriteDocumentFile(path, file.get(), [](TByteSink& sink) { sink.Write("[T]\r\n\r\n", 7); });
    file.reset();
    EXPECT_EQ(ReadLong(path), "[T]\r\n\r\n");
    EXPECT_EQ(Tree(dir.path()), std::vector<std::string>{path.substr(path.rfind('\\') + 1)});
  }
}

// ---- Another program changing the file past the sharing ----

// Wine runs Unix programs too, and a Unix program ignores Windows's sharing:
// it stands for a program that writes the file by a way the load's sharing
// cannot stop (a network share's other client, a Linux program on the same
// disk). None of this exists on Windows itself.
using UnixNameFn = char*(__cdecl*)(const wchar_t*);

std::string UnixPath(const std::string& path) {
  auto fn = reinterpret_cast<UnixNameFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32"), "wine_get_unix_file_name")));
  if (!fn) return "";
  char* unix_name = fn(LongW(path).c_str());
  if (!unix_name) return "";
  std::string result = unix_name;
  ::HeapFree(::GetProcessHeap(), 0, unix_name);
  return result;
}

// Runs `script` with /bin/sh, F standing for the Unix path of `path`, and
// waits until it has finished. Wine gives a Unix program's process neither
// a wait nor an exit status: the script leaves a mark beside the file when
// it succeeds.
bool RunUnix(const std::string& script, const std::string& path) {
  const std::string mark = path + ".done";
  std::string quoted;
  for (char c : script + " && : > \"$F.done\"") {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  std::string command = "/bin/sh -c \"F='" + UnixPath(path) + "'; " + quoted + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    return false;
  ::CloseHandle(info.hProcess);
  ::CloseHandle(info.hThread);
  for (int i = 0; i < 1000; ++i) {
    if (::GetFileAttributesW(LongW(mark).c_str()) != INVALID_FILE_ATTRIBUTES) {
      ::DeleteFileW(LongW(mark).c_str());
      return true;
    }
    ::Sleep(10);
  }
  return false;
}

// A file cut short, grown or rewritten at the same size by another program
// right after the load, or while the save makes its text from the loaded
// bytes: the text is made from the bytes as loaded, never a crash, and the
// save reports the change. A rewrite that also puts back the write time
// cannot be seen: the save then writes its text.
TEST(FileIoWin32, AnotherProgramChangingTheFileGivesTheReportOrTheNewText) {
  TempDir probe;
  WriteFile(probe / "p", "");
  if (UnixPath(probe / "p").empty() || !RunUnix("test -f \"$F\"", probe / "p"))
    GTEST_SKIP() << "needs Wine, whose Unix programs write past the sharing";
  std::string old = "[old]\r\n";
  for (int i = 0; old.size() < (std::size_t{9} << 20); ++i) old += "k" + std::to_string(i) + "=vvvvvvvvvvvvvvvv\r\n";
  const struct { const char* what; const char* script; bool seen; } kChanges[] = {
      {"cut short", "truncate -s 3 \"$F\"", true},
      {"cut to nothing", ": > \"$F\"", true},
      {"grown", "printf 'x=1\\r\\n' >> \"$F\"", true},
      {"same size", "printf XXXXX | dd of=\"$F\" conv=notrunc status=none", true},
      {"same size, time kept",
       "touch -r \"$F\" \"$F.t\" && printf XXXXX | dd of=\"$F\" conv=notrunc status=none && touch -r \"$F.t\" \"$F\" && "
       "rm \"$F.t\"",
       false},
  };
  for (Layout layout : {Layout::kPlain, Layout::kHardLinked}) {
    for (const auto& change : kChanges) {
      for (bool during_save : {false, true}) {
        SCOPED_TRACE(std::string(Name(layout)) + ", " + change.what + (during_save ? ", during the save" : ", after the load"));
        TempDir dir;
        TLaidOut doc = LayOut(dir, layout, old);
                std::unique_ptr<TDocumentFile> file = OpenDocumentFile(doc.path);
        ASSERT_TRUE(file);
        if (!during_save) {
          ASSERT_TRUE(RunUnix(change.script, doc.path));
        }
        std::string theirs;
        bool changed = during_save;
        const std::string want = "[new]\r\n" + old;
        try {
          WriteDocumentFile(doc.path, file.get(), [&](TByteSink& sink) {
            std::string_view bytes = file->Bytes();
            sink.Write("[new]\r\n", 7);
            sink.Write(bytes.data(), bytes.size() / 2);
            if (changed) {
              ASSERT_TRUE(RunUnix(change.script, doc.path));
              changed = false;
            }
            sink.Write(bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2);
          });
          EXPECT_FALSE(change.seen) << "the change was not reported";
          EXPECT_TRUE(ReadLong(doc.path) == want) << "the save's text is not whole";
        } catch (const EFChangedError& e) {
          EXPECT_TRUE(change.seen) << "reported a change that cannot be seen";
          EXPECT_EQ(e.Message().substr(e.VerbatimPos(), e.VerbatimLen()), doc.path);
          std::optional<std::string> now = ReadLong(doc.path);
          ASSERT_TRUE(now);
          EXPECT_NE(*now, want);
          EXPECT_TRUE(now->size() < 16 || now->substr(5, 16) == old.substr(5, 16)) << "not the other program's bytes";
        }
        EXPECT_TRUE(file->Bytes() == old) << "the loaded bytes moved";
        file.reset();
        EXPECT_EQ(dir.Entries().size(), layout == Layout::kHardLinked ? 2u : 1u);
      }
    }
  }
}

}  // namespace
}  // namespace linkfix
