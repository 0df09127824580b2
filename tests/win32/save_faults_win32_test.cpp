// The Windows save where the system fails it: the rename over the document
// refused, what the document has that cannot be given to a new file, and a
// device that fails in the middle of a write into the document itself.
// Wine fails none of these ways, so the tests put a hook in front of the
// save's calls (ini/platform/win32/file_calls_win32.h) that does to the
// files what the system would do, then fails the call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ini/errors.h"
#include "ini/file_io.h"
#include "ini/ini_document.h"
#include "ini/platform/win32/file_calls_win32.h"
#include "ini/platform/win32/windows_api.h"
#include "test_util.h"
#include "win32/save_process_win32.h"

namespace linkfix {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using win32::TFileCall;
using win32::TFileCallArgs;

// The hook for one scope.
class THook {
 public:
  explicit THook(win32::TFileCallHook hook) { win32::SetFileCallHook(std::move(hook)); }
  ~THook() { win32::SetFileCallHook({}); }
};

const std::string kOld = "[Old]\r\nk=old value\r\n";

void Save(const std::string& path, std::string_view text) {
  std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
  WriteDocumentFile(path, file.get(), [&](TByteSink& sink) { sink.Write(text.data(), text.size()); });
}

// The kind of error a save raised; "none" when it saved.
std::string SaveAndTell(const std::string& path, std::string_view text, std::string* named = nullptr) {
  try {
    Save(path, text);
    return "none";
  } catch (const Exception& e) {
    if (named) *named = std::string(e.Message().substr(e.VerbatimPos(), e.VerbatimLen()));
    return e.KindName();
  }
}

// The last part of a Windows path.
std::string NameOf(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

// What each file in the folder holds: "a.ini=old", ".a.ini.linkfix-new-*=new"...
std::vector<std::string> Contents(const TempDir& dir, const std::string& old, const std::string& text) {
  std::vector<std::string> seen;
  for (const std::string& name : dir.Entries()) {
    const std::string bytes = ReadFile(dir / name);
    std::string what = bytes == old ? "old" : bytes == text ? "new" : "other";
    // The new file by its kind, not its random name.
    const std::size_t mark = name.find(".linkfix-new-");
    std::string shown = mark == std::string::npos ? name : name.substr(0, mark) + ".linkfix-new-*";
    seen.push_back(shown + "=" + what);
  }
  return seen;
}

// The rename over the document failing as a real system can: a rename is
// one step, so the document keeps its old bytes at its name, or (where the
// system refuses the rename for good) the document itself is written.
TEST(SaveFaultsWin32, EveryFailureOfTheRenameLeavesTheOldDocumentOrWritesItInPlace) {
  const struct {
    const char* what;
    DWORD error;
    const char* raises;
    std::vector<std::string> left;
  } kCases[] = {
      {"a sharing violation that lasts", ERROR_SHARING_VIOLATION, "EFCreateError", {"a.ini=old"}},
      {"a device error", ERROR_IO_DEVICE, "EFCreateError", {"a.ini=old"}},
      {"a full disk", ERROR_DISK_FULL, "EWriteError", {"a.ini=old"}},
      {"the document gone", ERROR_FILE_NOT_FOUND, "EFChangedError", {"a.ini=old"}},
      // Refused for good: the document itself is written.
      {"access denied", ERROR_ACCESS_DENIED, "none", {"a.ini=new"}},
      {"another volume", ERROR_NOT_SAME_DEVICE, "none", {"a.ini=new"}},
      {"busy", ERROR_BUSY, "none", {"a.ini=new"}},
  };
  const std::string text = "[New]\r\n";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "a.ini";
    WriteFile(path, kOld);
    int renames = 0;
    THook hook([&](const TFileCallArgs& call) -> DWORD {
      if (call.call != TFileCall::kRenameOver) return 0;
      ++renames;
      return c.error;
    });
    EXPECT_EQ(SaveAndTell(path, text), c.raises);
    EXPECT_GE(renames, 1);
    EXPECT_EQ(Contents(dir, kOld, text), c.left);
  }
}

// At the one rename: the document is at its name with its old bytes, and
// beside it only the new file, whole, flushed and given what the document
// has; after it, the new text at the name and nothing else. No moment of
// the save leaves the name empty or a second copy of the document.
TEST(SaveFaultsWin32, TheNewFileTakesTheDocumentsNameInOneRename) {
  TempDir dir;
  const std::string path = dir / "a.ini";
  WriteFile(path, kOld);
  ASSERT_TRUE(::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  const std::string text = "[New]\r\n";
  std::vector<TFileCall> calls;
  std::vector<std::string> at_rename, at_give;
  THook hook([&](const TFileCallArgs& call) -> DWORD {
    calls.push_back(call.call);
    if (call.call == TFileCall::kGiveAttributes) {
      // The new file, which the save holds, through its handle: no text yet.
      LARGE_INTEGER size{};
      ::GetFileSizeEx(call.file, &size);
      at_give = Contents(dir, kOld, text);
      at_give.push_back("new file size " + std::to_string(size.QuadPart));
    }
    if (call.call == TFileCall::kRenameOver) {
      // The new file is held open by the save: its bytes through its handle.
      char buf[64];
      DWORD n = 0;
      LARGE_INTEGER zero{};
      ::SetFilePointerEx(call.file, zero, nullptr, FILE_BEGIN);
      ::ReadFile(call.file, buf, sizeof buf, &n, nullptr);
      EXPECT_EQ(std::string(buf, n), text);
      EXPECT_EQ(::GetFileAttributesW(call.first.c_str()) & FILE_ATTRIBUTE_HIDDEN, DWORD{FILE_ATTRIBUTE_HIDDEN});
      at_rename = {ReadFile(path)};
      for (const std::string& name : dir.Entries()) at_rename.push_back(name.substr(0, name.find(".linkfix-new-")));
    }
    return 0;
  });
  EXPECT_EQ(SaveAndTell(path, text), "none");
  // The document's attributes are given before the text is written.
  EXPECT_EQ(calls, (std::vector<TFileCall>{TFileCall::kCreate, TFileCall::kGiveAttributes, TFileCall::kRenameOver}));
  EXPECT_EQ(at_give, (std::vector<std::string>{".a.ini.linkfix-new-*=other", "a.ini=old", "new file size 0"}));
  EXPECT_EQ(at_rename, (std::vector<std::string>{kOld, ".a.ini", "a.ini"}));
  EXPECT_EQ(Contents(dir, kOld, text), std::vector<std::string>{"a.ini=new"});
  EXPECT_EQ(::GetFileAttributesA(path.c_str()) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE),
            DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE});
}

// What the document has that cannot be given to a new file (an owner not
// ours, an access list or a stream the system refuses to copy): the
// document itself is written, and the new file goes.
TEST(SaveFaultsWin32, WhatCannotBeGivenSendsTheSaveIntoTheDocument) {
  for (DWORD error : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_PRIVILEGE_NOT_HELD}}) {
    SCOPED_TRACE(error);
    TempDir dir;
    const std::string path = dir / "a.ini";
    WriteFile(path, kOld);
    const std::pair<DWORD, DWORD> before = [&] {
      BY_HANDLE_FILE_INFORMATION info{};
      HANDLE h = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
      ::GetFileInformationByHandle(h, &info);
      ::CloseHandle(h);
      return std::make_pair(info.nFileIndexHigh, info.nFileIndexLow);
    }();
    bool renamed = false;
    THook hook([&](const TFileCallArgs& call) -> DWORD {
      if (call.call == TFileCall::kRenameOver) renamed = true;
      return call.call == TFileCall::kGiveAttributes ? error : 0;
    });
    EXPECT_EQ(SaveAndTell(path, "[New]\r\n"), "none");
    EXPECT_FALSE(renamed);
    EXPECT_EQ(Contents(dir, kOld, "[New]\r\n"), std::vector<std::string>{"a.ini=new"});
    BY_HANDLE_FILE_INFORMATION info{};
    HANDLE h = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    EXPECT_EQ(std::make_pair(info.nFileIndexHigh, info.nFileIndexLow), before) << "not written in place";
  }
}

// A hard-linked document is written in place. Old text, the new text, and
// what the tests make fail; the new text longer and shorter than the old.
const std::string kLonger = "[New]\r\nk=a new value much longer than the old one\r\n\r\n";
const std::string kShorter = "[N]\r\n";

struct TLinked {
  TempDir dir;
  std::string path = dir / "a.ini", other = dir / "b.ini";
  TLinked() {
    WriteFile(path, kOld);
    ::CreateHardLinkA(other.c_str(), path.c_str(), nullptr);
  }
};

// What is in the folder besides the document's two names.
std::vector<std::string> Others(const TempDir& dir) {
  std::vector<std::string> others;
  for (const std::string& name : dir.Entries())
    if (name != "a.ini" && name != "b.ini") others.push_back(name);
  return others;
}

// Writes where the save's own write was about to go: the failing device
// wrote some bytes before it failed.
void Damage(HANDLE file) {
  DWORD n = 0;
  ::WriteFile(file, "#####", 5, &n, nullptr);
}

// Where the save's write into the document is about to go.
LONGLONG At(HANDLE file) {
  LARGE_INTEGER zero{}, at{};
  ::SetFilePointerEx(file, zero, &at, FILE_CURRENT);
  return at.QuadPart;
}

// The old bytes are copied and flushed before the first write into the
// document, and the copy is gone once the new bytes are flushed.
TEST(SaveFaultsWin32, WriteInPlaceCopiesTheOldBytesFirstAndRemovesTheCopyLast) {
  for (const std::string& text : {kLonger, kShorter}) {
    SCOPED_TRACE(text.size());
    TLinked doc;
    // The document itself cannot be read while the save holds it: what
    // else is in the folder, and what the copy holds.
    std::vector<std::string> at_write, at_flush;
    std::string copy_at_write;
    THook hook([&](const TFileCallArgs& call) -> DWORD {
      if (call.call == TFileCall::kWriteDocument && at_write.empty()) {
        at_write = Others(doc.dir);
        if (at_write.size() == 1) copy_at_write = ReadFile(doc.dir / at_write[0]);
      }
      if (call.call == TFileCall::kFlushDocument) at_flush = Others(doc.dir);
      return 0;
    });
    EXPECT_EQ(SaveAndTell(doc.path, text), "none");
    ASSERT_EQ(at_write.size(), 1u) << "no copy before the first write";
    EXPECT_EQ(at_write[0].rfind(".a.ini.linkfix-old-", 0), 0u) << at_write[0];
    EXPECT_EQ(copy_at_write, kOld);
    EXPECT_EQ(at_flush, at_write) << "the copy went before the document was flushed";
    EXPECT_EQ(Contents(doc.dir, kOld, text), (std::vector<std::string>{"a.ini=new", "b.ini=new"}));
  }
}

// A write, or the flush, that fails after old bytes were overwritten: the
// old bytes are put back whole (the new text longer or shorter than the
// old), the run reports the write error, and the copy is gone. Where the
// putting back fails too, the report names the copy, which holds the old
// bytes.
TEST(SaveFaultsWin32, AFailedWriteInPlacePutsTheOldBytesBackOrNamesTheCopy) {
  const struct {
    const char* what;
    TFileCall fails;
    bool put_back_fails;
  } kCases[] = {
      {"the overwrite", TFileCall::kWriteDocument, false},
      {"the flush", TFileCall::kFlushDocument, false},
      {"the overwrite, then the putting back", TFileCall::kWriteDocument, true},
      {"the flush, then the putting back", TFileCall::kFlushDocument, true},
  };
  for (const auto& c : kCases) {
    for (const std::string& text : {kLonger, kShorter}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(text.size()) + " bytes");
      TLinked doc;
      THook hook([&](const TFileCallArgs& call) -> DWORD {
        // The write over the old bytes, at the start; not the part beyond
        // the old end.
        const bool overwrite = call.call == TFileCall::kWriteDocument && At(call.file) == 0;
        if ((c.fails == TFileCall::kWriteDocument ? overwrite : call.call == c.fails) ||
            (c.put_back_fails && call.call == TFileCall::kPutBack)) {
          Damage(call.file);
          return ERROR_IO_DEVICE;
        }
        return 0;
      });
      std::string named;
      const std::string raised = SaveAndTell(doc.path, text, &named);
      if (!c.put_back_fails) {
        EXPECT_EQ(raised, "EWriteError");
        EXPECT_EQ(Contents(doc.dir, kOld, text), (std::vector<std::string>{"a.ini=old", "b.ini=old"}));
      } else {
        EXPECT_EQ(raised, "EFDamagedError");
        const std::vector<std::string> left = Others(doc.dir);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0], NameOf(named));
        EXPECT_EQ(ReadFile(doc.dir / left[0]), kOld);
      }
    }
  }
}

// Where the copy cannot be written whole (a full disk, a failing device),
// or the part beyond the old end cannot (a full disk), no old byte is
// touched, nothing is put back, and nothing is left.
TEST(SaveFaultsWin32, NoCopyOrNoRoomNoOldByteTouched) {
  const struct {
    const char* what;
    TFileCall fails;
    DWORD error;
  } kCases[] = {
      {"the copy, disk full", TFileCall::kWriteCopy, ERROR_DISK_FULL},
      {"the copy, a device error", TFileCall::kWriteCopy, ERROR_IO_DEVICE},
      {"beyond the old end, disk full", TFileCall::kWriteDocument, ERROR_DISK_FULL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TLinked doc;
    bool overwritten = false, put_back = false;
    THook hook([&](const TFileCallArgs& call) -> DWORD {
      if (call.call == TFileCall::kPutBack) put_back = true;
      if (call.call == TFileCall::kWriteDocument && At(call.file) == 0) overwritten = true;
      if (call.call != c.fails) return 0;
      if (call.call == TFileCall::kWriteDocument) Damage(call.file);
      return c.error;
    });
    EXPECT_EQ(SaveAndTell(doc.path, kLonger), "EWriteError");
    EXPECT_FALSE(overwritten);
    EXPECT_FALSE(put_back);
    EXPECT_EQ(Contents(doc.dir, kOld, kLonger), (std::vector<std::string>{"a.ini=old", "b.ini=old"}));
  }
}

// A folder that takes no new file: the document is written in place, and
// the copy goes to the user's own folder, whence it is removed at the end.
TEST(SaveFaultsWin32, TheCopyGoesToTheUsersOwnFolderWhereTheDocumentsFolderTakesNone) {
  TempDir dir;
  const std::string path = dir / "a.ini";
  WriteFile(path, kOld);
  std::wstring copy;
  std::vector<std::string> beside_at_write;
  THook hook([&](const TFileCallArgs& call) -> DWORD {
    if (call.call == TFileCall::kCreate && call.first.find(L"linkfix-test-") != std::wstring::npos)
      return ERROR_ACCESS_DENIED;
    if (call.call == TFileCall::kWriteCopy) copy = call.second;
    if (call.call == TFileCall::kWriteDocument) beside_at_write = dir.Entries();
    return 0;
  });
  EXPECT_EQ(SaveAndTell(path, kLonger), "none");
  EXPECT_EQ(ReadFile(path), kLonger);
  EXPECT_EQ(beside_at_write, std::vector<std::string>{"a.ini"});
  ASSERT_FALSE(copy.empty());
  EXPECT_NE(copy.find(L"\\linkfix\\"), std::wstring::npos);
  EXPECT_EQ(::GetFileAttributesW(copy.c_str()), INVALID_FILE_ATTRIBUTES) << "the copy was left";
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"a.ini"});
}

// The new bytes are flushed but the journal cannot be removed: the run
// says so and names it, since it would stop the next run.
TEST(SaveFaultsWin32, AJournalThatCannotBeRemovedIsNamed) {
  TLinked doc;
  THook hook([&](const TFileCallArgs& call) -> DWORD {
    return call.call == TFileCall::kRemoveJournal ? ERROR_ACCESS_DENIED : 0;
  });
  std::string named;
  EXPECT_EQ(SaveAndTell(doc.path, kShorter, &named), "EJournalLeftError");
  EXPECT_EQ(ReadFile(doc.path), kShorter);
  EXPECT_EQ(Others(doc.dir), std::vector<std::string>{NameOf(named)});
  EXPECT_EQ(ReadFile(doc.dir / NameOf(named)), kOld);
}

// A run that ends in the middle of its write into the document (a power
// cut, End task): its copy of the old bytes stays, and a later run on the
// same document, by any of its names, reports where the old bytes are and
// touches nothing until the copy is gone.
TEST(SaveFaultsWin32, ARunEndedInTheMiddleOfAWriteInPlaceLeavesTheCopyAndTheNextRunStops) {
  TLinked doc;
  {
    test::TSaveProcess save(doc.path, "[New]", "end-in-overwrite");
    ASSERT_TRUE(save.started());
    EXPECT_EQ(save.Status(), 9u);
  }
  std::vector<std::string> left = Others(doc.dir);
  ASSERT_EQ(left.size(), 1u);
  const std::string copy = left[0];
  EXPECT_EQ(ReadFile(doc.dir / copy), kOld);
  const std::string damaged = ReadFile(doc.path);
  EXPECT_EQ(damaged.substr(0, 5), "#####");
  for (const std::string& name : {doc.path, doc.other}) {
    SCOPED_TRACE(name);
    std::string named;
    EXPECT_EQ(SaveAndTell(name, "[Newer]\r\n", &named), "EJournalFoundError");
    EXPECT_EQ(NameOf(named), copy);
    // A repair that would leave the bytes as they are asks this before it
    // decides to write nothing.
    EXPECT_TRUE(SaveInterrupted(*LoadDocument(name, TCodePage::ForId(932))));
    EXPECT_EQ(ReadFile(doc.path), damaged);
    EXPECT_EQ(ReadFile(doc.dir / copy), kOld);
  }
  // Restored as the README says: the copy over the document, then removed.
  WriteFile(doc.path, ReadFile(doc.dir / copy));
  ::DeleteFileA((doc.dir / copy).c_str());
  EXPECT_FALSE(SaveInterrupted(*LoadDocument(doc.path, TCodePage::ForId(932))));
  EXPECT_EQ(SaveAndTell(doc.path, "[Newer]\r\n"), "none");
  EXPECT_EQ(Contents(doc.dir, kOld, "[Newer]\r\n"), (std::vector<std::string>{"a.ini=new", "b.ini=new"}));
}

}  // namespace
}  // namespace linkfix
