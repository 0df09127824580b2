// The Windows save where the system fails it: ReplaceFileW's documented
// failures and a device that fails in the middle of a write into the
// document itself. Wine fails neither way, so the tests put a hook in front
// of the save's calls (ini/platform/win32/file_calls_win32.h) that does to
// the files what the system would do, then fails the call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ini/errors.h"
#include "ini/file_io.h"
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

// What each file in the folder holds: "a.ini=old", "~lf1234.tmp=new"...
std::vector<std::string> Contents(const TempDir& dir, const std::string& old, const std::string& text) {
  std::vector<std::string> seen;
  for (const std::string& name : dir.Entries()) {
    const std::string bytes = ReadFile(dir / name);
    std::string what = bytes == old ? "old" : bytes == text ? "new" : "other";
    // The new file and the backup by their kind, not their random name.
    std::string shown = name.rfind("~lf", 0) == 0 ? "~lf*" + name.substr(name.rfind('.')) : name;
    seen.push_back(shown + "=" + what);
  }
  return seen;
}

// Every outcome of ReplaceFileW that Microsoft documents, done to the files
// as documented, then the failure; and what must be left. `moves_failing`:
// how many of the save's own moves after it fail as well.
TEST(SaveFaultsWin32, EveryFailureOfTheReplaceLeavesTheDocumentOrTheNewTextUnderItsName) {
  const struct {
    const char* what;
    DWORD error;
    bool to_backup;  // the replaced file was given the backup name before the failure
    int moves_failing;
    const char* raises;
    std::vector<std::string> left;
    bool names_backup;
  } kCases[] = {
      {"1175, nothing moved", ERROR_UNABLE_TO_REMOVE_REPLACED, false, 0, "EFCreateError", {"a.ini=old"}, false},
      {"1176 with a backup name: both keep their names", ERROR_UNABLE_TO_MOVE_REPLACEMENT, false, 0, "EFCreateError",
       {"a.ini=old"}, false},
      {"1176, the document gone from its name", ERROR_UNABLE_TO_MOVE_REPLACEMENT, true, 0, "none", {"a.ini=new"},
       false},
      {"1176, the document gone, the new file cannot be moved", ERROR_UNABLE_TO_MOVE_REPLACEMENT, true, 1,
       "EFDamagedError", {"~lf*.bak=old", "~lf*.tmp=new"}, true},
      {"1177, the document at the backup name", ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, true, 0, "EFCreateError",
       {"a.ini=old"}, false},
      {"1177, and the document cannot be moved back", ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, true, 1, "EFDamagedError",
       {"~lf*.bak=old", "~lf*.tmp=new"}, true},
      {"a sharing violation that lasts", ERROR_SHARING_VIOLATION, false, 0, "EFCreateError", {"a.ini=old"}, false},
      {"a device error, the document at the backup name", ERROR_IO_DEVICE, true, 0, "EFCreateError",
       {"a.ini=old"}, false},
      {"a device error, the document at the backup name and there to stay", ERROR_IO_DEVICE, true, 1,
       "EFDamagedError", {"~lf*.bak=old", "~lf*.tmp=new"}, true},
      // A sharing violation after the document went to the backup name is
      // not waited out: the document comes back at once.
      {"a sharing violation, the document at the backup name", ERROR_SHARING_VIOLATION, true, 0, "EFCreateError",
       {"a.ini=old"}, false},
      // Refused for good, nothing moved: the document itself is written.
      {"access denied", ERROR_ACCESS_DENIED, false, 0, "none", {"a.ini=new"}, false},
      {"another volume", ERROR_NOT_SAME_DEVICE, false, 0, "none", {"a.ini=new"}, false},
      {"busy", ERROR_BUSY, false, 0, "none", {"a.ini=new"}, false},
      {"a device error, nothing moved", ERROR_IO_DEVICE, false, 0, "EFCreateError", {"a.ini=old"}, false},
  };
  const std::string text = "[New]\r\n";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "a.ini";
    WriteFile(path, kOld);
    int replaces = 0, moves_failing = c.moves_failing;
    THook hook([&](const TFileCallArgs& call) -> DWORD {
      if (call.call == TFileCall::kReplace) {
        if (c.to_backup && replaces == 0 && !::MoveFileExW(call.first.c_str(), call.third.c_str(), 0))
          ADD_FAILURE() << "could not move the document to the backup name";
        ++replaces;
        return c.error;
      }
      if (call.call == TFileCall::kMove && moves_failing > 0) {
        --moves_failing;
        return ERROR_ACCESS_DENIED;
      }
      return 0;
    });
    std::string named;
    EXPECT_EQ(SaveAndTell(path, text, &named), c.raises);
    EXPECT_EQ(Contents(dir, kOld, text), c.left);
    if (c.to_backup) {
      EXPECT_EQ(replaces, 1) << "the replace was tried again after the document moved";
    }
    if (c.names_backup) {
      EXPECT_EQ(NameOf(named).substr(NameOf(named).rfind('.')), ".bak") << named;
      EXPECT_EQ(ReadFile(dir / NameOf(named)), kOld);
    }
  }
}

// An ordinary replacement: ReplaceFileW gives the replaced document the
// backup name, whence it is removed once the new text is in place.
TEST(SaveFaultsWin32, TheReplacedDocumentPassesThroughTheBackupName) {
  TempDir dir;
  const std::string path = dir / "a.ini";
  WriteFile(path, kOld);
  std::string at_backup = "(not removed)";
  THook hook([&](const TFileCallArgs& call) -> DWORD {
    if (call.call == TFileCall::kRemoveBackup) {
      HANDLE h = ::CreateFileW(call.first.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
      at_backup = "(none)";
      if (h != INVALID_HANDLE_VALUE) {
        char buf[256];
        DWORD n = 0;
        ::ReadFile(h, buf, sizeof buf, &n, nullptr);
        at_backup.assign(buf, n);
        ::CloseHandle(h);
      }
    }
    return 0;
  });
  EXPECT_EQ(SaveAndTell(path, "[New]\r\n"), "none");
  EXPECT_EQ(at_backup, kOld);
  EXPECT_EQ(Contents(dir, kOld, "[New]\r\n"), std::vector<std::string>{"a.ini=new"});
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
    EXPECT_EQ(ReadFile(doc.path), damaged);
    EXPECT_EQ(ReadFile(doc.dir / copy), kOld);
  }
  // Restored as the README says: the copy over the document, then removed.
  WriteFile(doc.path, ReadFile(doc.dir / copy));
  ::DeleteFileA((doc.dir / copy).c_str());
  EXPECT_EQ(SaveAndTell(doc.path, "[Newer]\r\n"), "none");
  EXPECT_EQ(Contents(doc.dir, kOld, "[Newer]\r\n"), (std::vector<std::string>{"a.ini=new", "b.ini=new"}));
}

}  // namespace
}  // namespace linkfix
