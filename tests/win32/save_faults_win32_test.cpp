// The Windows save where the system fails it: the rename over the document
// refused, what the document has that cannot be given to a new file, and a
// device that fails in the middle of a write into the document itself.
// Wine fails none of these ways, so the tests put a hook in front of the
// save's calls (ini/platform/win32/file_calls_win32.h) that does to the
// files what the system would do, then fails the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "app/interrupted_save.h"
#include "app/repair.h"
#include "ini/errors.h"
#include "ini/file_io.h"
#include "ini/ini_document.h"
#include "ini/platform/win32/file_calls_win32.h"
#include "ini/platform/win32/windows_api.h"
#include "ini/save_mark.h"
#include "ini/save_policy.h"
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

// A hard-linked document is written in place: its two names in two
// folders, so that a later run by the other name looks in another folder.
const std::string kLonger = "[New]\r\nk=a new value much longer than the old one\r\n\r\n";
const std::string kShorter = "[N]\r\n";

struct TLinked {
  TempDir dir;
  std::string one = dir / "one", two = dir / "two";
  std::string path = one + "/a.ini", other = two + "/b.ini";
  explicit TLinked(const std::string& bytes = kOld) {
    std::filesystem::create_directory(one);
    std::filesystem::create_directory(two);
    WriteFile(path, bytes);
    ::CreateHardLinkA(other.c_str(), path.c_str(), nullptr);
  }
};

// The names in `folder` besides the document's.
std::vector<std::string> Beside(const std::string& folder) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name != "a.ini" && name != "b.ini") names.push_back(name);
  }
  return names;
}

// The user's own folder for this test alone (LOCALAPPDATA), so that no
// test meets the machine's, nor another test's.
class TOwnAppData {
 public:
  TOwnAppData() {
    char was[32768];
    const DWORD n = ::GetEnvironmentVariableA("LOCALAPPDATA", was, sizeof was);
    had_ = n > 0 && n < sizeof was;
    if (had_) was_.assign(was, n);
    ::SetEnvironmentVariableA("LOCALAPPDATA", dir_.path().c_str());
  }
  ~TOwnAppData() { ::SetEnvironmentVariableA("LOCALAPPDATA", had_ ? was_.c_str() : nullptr); }
  std::string folder() const { return dir_ / "linkfix"; }
  std::vector<std::string> Journals() const {
    std::vector<std::string> names;
    if (std::filesystem::is_directory(folder()))
      for (auto& e : std::filesystem::directory_iterator(folder())) names.push_back(e.path().filename().string());
    return names;
  }

 private:
  TempDir dir_;
  std::string was_;
  bool had_ = false;
};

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

// The first half of what a write was about to write lands; the rest not.
void HalfOf(const TFileCallArgs& call) {
  DWORD n = 0;
  if (!call.bytes.empty()) ::WriteFile(call.file, call.bytes.data(), static_cast<DWORD>(call.bytes.size() / 2), &n, nullptr);
}

// Whether a call writes into the document itself or cuts it.
bool TouchesTheDocument(TFileCall call) {
  return call == TFileCall::kWriteMark || call == TFileCall::kWriteDocument || call == TFileCall::kCutDocument ||
         call == TFileCall::kPutBack;
}

// Documents with links, the old bytes longer and shorter than the mark,
// and the repair's text of each: a later run can tell a cut save of that
// text, and put it right.
std::string LinkDocument(int links) {
  std::string doc = "[RerederurIvad]\r\nLinks=" + std::to_string(links) + "\r\n";
  for (int i = 0; i < links; ++i) {
    doc += "[Link" + std::to_string(i) + "]\r\nMain=" + std::to_string(i) + "\r\n";
    if (i % 3 != 1) doc += "Origin=" + std::to_string(i + 1) + "\r\n";
    doc += "Final=" + std::to_string(i + 2) + "\r\nPoint=10,20\r\n\r\n";
  }
  return doc;
}

std::string Repaired(const std::string& old) {
  TIniDocumentPtr doc = ParseDocument(old, TCodePage::ForId(932));
  RepairDocument(*doc);
  struct TSink : TByteSink {
    std::string text;
    void Write(const char* data, std::size_t size) override { text.append(data, size); }
  } sink;
  doc->WriteText(sink);
  return sink.text;
}

const std::string kSmall = LinkDocument(4), kLarge = LinkDocument(60);

// The calls a write in place makes, in order.
std::vector<TFileCall> InPlaceCalls(const std::string& old) {
  TOwnAppData appdata;
  TLinked doc(old);
  std::vector<TFileCall> calls;
  THook hook([&](const TFileCallArgs& call) -> DWORD {
    calls.push_back(call.call);
    return 0;
  });
  Save(doc.path, Repaired(old));
  return calls;
}

// The mark goes over the document's head after the journal is whole at its
// name and before any other byte of the document is touched; the new
// text's head comes over it last, the journal goes after that. The mark
// names the journal and carries the nonce its name ends with.
TEST(SaveFaultsWin32, AWriteInPlacePutsTheMarkOnFirstAndTakesItOffLast) {
  for (const std::string& old : {kSmall, kLarge}) {
    SCOPED_TRACE(old.size());
    TOwnAppData appdata;
    TLinked doc(old);
    const std::string text = Repaired(old);
    std::vector<TFileCall> touches;
    std::vector<std::string> at_mark;
    std::string journal_at_mark, mark, last_write;
    std::string at_removal;
    THook hook([&](const TFileCallArgs& call) -> DWORD {
      if (TouchesTheDocument(call.call)) touches.push_back(call.call);
      if (call.call == TFileCall::kWriteMark && mark.empty()) {
        mark = std::string(call.bytes);
        at_mark = Beside(doc.one);
        if (at_mark.size() == 1) journal_at_mark = ReadFile(doc.one + "/" + at_mark[0]);
      }
      if (call.call == TFileCall::kWriteDocument)
        last_write = "at " + std::to_string(At(call.file)) + ": " + std::string(call.bytes);
      if (call.call == TFileCall::kRemoveJournal) at_removal = ReadFile(doc.path);
      return 0;
    });
    EXPECT_EQ(SaveAndTell(doc.path, text), "none");
    ASSERT_FALSE(touches.empty());
    EXPECT_EQ(touches.front(), TFileCall::kWriteMark);
    ASSERT_EQ(at_mark.size(), 1u) << "no journal, or more than one, when the mark went on";
    EXPECT_EQ(journal_at_mark, old);
    EXPECT_EQ(mark.size(), kSaveMarkSize);
    const std::optional<TSaveMark> read = ReadSaveMark(mark);
    ASSERT_TRUE(read && read->nonce);
    EXPECT_EQ(NameOf(read->journal), at_mark[0]);
    EXPECT_NE(read->journal.find("\\one\\"), std::string::npos) << read->journal;
    // The last write is the new text's head, over the mark.
    EXPECT_EQ(last_write, "at 0: " + text.substr(0, std::min(text.size(), kSaveMarkSize)));
    EXPECT_EQ(at_removal, text) << "the journal went before the mark was off";
    EXPECT_EQ(ReadFile(doc.other), text);
    EXPECT_EQ(Beside(doc.one), std::vector<std::string>{});
    EXPECT_EQ(Beside(doc.two), std::vector<std::string>{});
  }
}

struct TCut {};  // thrown by the hook: the run ends there, as a kill ends it

// A run cut at any call of a write in place (before the call, or with half
// of a write's bytes landed), then the next run by the document's other
// name, in another folder: the document was its old text, its new text, or
// carries the mark; a marked one is put right (the old bytes back, the
// journal gone) and then repaired as usual.
TEST(SaveFaultsWin32, ASaveCutAtAnyCallIsPutRightByTheNextRunThroughTheOtherName) {
  for (const std::string& old : {kSmall, kLarge}) {
    const std::string text = Repaired(old);
    const std::size_t calls = InPlaceCalls(old).size();
    ASSERT_GT(calls, 8u);
    for (std::size_t cut_at = 0; cut_at < calls; ++cut_at) {
      for (const bool half : {false, true}) {
        SCOPED_TRACE(std::to_string(old.size()) + " bytes, cut at call " + std::to_string(cut_at) +
                     (half ? ", half of it landed" : ""));
        TOwnAppData appdata;
        TLinked doc(old);
        {
          std::size_t at = 0;
          THook hook([&](const TFileCallArgs& call) -> DWORD {
            if (at++ != cut_at) return 0;
            if (half) HalfOf(call);
            throw TCut{};
          });
          try {
            Save(doc.path, text);
          } catch (const TCut&) {
          }
        }
        const std::string torn = ReadFile(doc.path);
        const std::optional<TSaveMark> mark = ReadSaveMark(torn);
        const bool marked = mark.has_value();
        EXPECT_TRUE(marked || torn == old || torn == text) << "a torn document without the mark";
        // Only the mark's head leads to the journal beside the other name;
        // where the new text's head is over it, that run refuses, touching
        // nothing, and a run by the name the save came through puts it right.
        bool put_right = false;
        std::string refused;
        try {
          LoadPuttingRight(doc.other, TCodePage::ForId(932), &put_right);
        } catch (const Exception& e) {
          refused = e.KindName();
        }
        if (marked && mark->journal.empty() && !refused.empty()) {
          EXPECT_TRUE(refused == "EFDamagedError" || refused == "EJournalFoundError") << refused;
          EXPECT_EQ(ReadFile(doc.path), torn);
          EXPECT_NO_THROW(LoadPuttingRight(doc.path, TCodePage::ForId(932), &put_right));
        } else {
          EXPECT_EQ(refused, "");
        }
        EXPECT_EQ(put_right, marked);
        EXPECT_EQ(ReadFile(doc.path), marked ? old : torn);
        if (marked) {
          EXPECT_EQ(Beside(doc.one), std::vector<std::string>{}) << "the journal stays after the put-back";
          EXPECT_EQ(appdata.Journals(), std::vector<std::string>{});
        }
        EXPECT_EQ(Beside(doc.two), std::vector<std::string>{});
      }
    }
  }
}

// A put-right cut in its turn, at any of its calls: the document still
// carries the mark (the mark goes on whole again first) or holds its old
// bytes, and the run after puts it right or refuses naming the journal,
// which stays whole. (A put-back cut between the old head and the cut of a
// document shorter than the mark leaves a state no save leaves, which the
// proof does not take.)
TEST(SaveFaultsWin32, APutRightCutAtAnyCallLeavesTheMarkAndTheRunAfterPutsItRightOrNamesTheJournal) {
  for (const std::string& old : {kSmall, kLarge}) {
    const std::string text = Repaired(old);
    const std::size_t calls = InPlaceCalls(old).size();
    for (std::size_t cut_at = 0; cut_at < calls; ++cut_at) {
      for (std::size_t put_right_cut_at = 0;; ++put_right_cut_at) {
        SCOPED_TRACE(std::to_string(old.size()) + " bytes, the save cut at call " + std::to_string(cut_at) +
                     ", its put-right at call " + std::to_string(put_right_cut_at));
        TOwnAppData appdata;
        TLinked doc(old);
        std::size_t at = 0, limit = cut_at;
        THook hook([&](const TFileCallArgs&) -> DWORD {
          if (at++ == limit) throw TCut{};
          return 0;
        });
        try {
          Save(doc.path, text);
        } catch (const TCut&) {
        }
        if (!ReadSaveMark(ReadFile(doc.path))) break;
        at = 0;
        limit = put_right_cut_at;
        bool cut = false;
        try {
          PutRightInterruptedSave(doc.path, TCodePage::ForId(932));
        } catch (const TCut&) {
          cut = true;
        }
        limit = std::numeric_limits<std::size_t>::max();
        const std::string after = ReadFile(doc.path);
        EXPECT_TRUE(after == old || ReadSaveMark(after).has_value()) << "a torn document without the mark";
        const std::vector<std::string> journal = Beside(doc.one);
        try {
          LoadPuttingRight(doc.path, TCodePage::ForId(932), nullptr);
          EXPECT_EQ(ReadFile(doc.path), old);
          if (after != old) {
            EXPECT_EQ(Beside(doc.one), std::vector<std::string>{});
          }
        } catch (const Exception& e) {
          EXPECT_STREQ(e.KindName(), "EJournalFoundError");
          ASSERT_EQ(journal.size(), 1u);
          EXPECT_EQ(NameOf(std::string(e.Message().substr(e.VerbatimPos(), e.VerbatimLen()))), journal[0]);
          EXPECT_EQ(ReadFile(doc.one + "/" + journal[0]), old);
          EXPECT_EQ(ReadFile(doc.path), after);
        }
        if (!cut) break;
      }
    }
  }
}

// A torn document edited since the cut (or another save's): nothing proves
// it is what the cut left, so the next run, by either name, touches
// nothing and names the journal, which stays whole.
TEST(SaveFaultsWin32, ATornDocumentEditedSinceIsRefusedNamingTheJournal) {
  TOwnAppData appdata;
  TLinked doc(kLarge);
  const std::string text = Repaired(kLarge);
  {
    bool marked = false;
    THook hook([&](const TFileCallArgs& call) -> DWORD {
      if (marked && call.call == TFileCall::kWriteDocument) throw TCut{};
      marked = marked || call.call == TFileCall::kWriteMark;
      return 0;
    });
    try {
      Save(doc.path, text);
    } catch (const TCut&) {
    }
  }
  std::string edited = ReadFile(doc.path);
  ASSERT_TRUE(ReadSaveMark(edited).has_value());
  edited += "[Added]\r\nby=hand\r\n";
  WriteFile(doc.path, edited);
  const std::vector<std::string> journal = Beside(doc.one);
  ASSERT_EQ(journal.size(), 1u);
  for (const std::string& name : {doc.other, doc.path}) {
    SCOPED_TRACE(name);
    std::string named;
    try {
      LoadPuttingRight(name, TCodePage::ForId(932), nullptr);
      ADD_FAILURE() << "loaded";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.KindName(), "EJournalFoundError");
      named = std::string(e.Message().substr(e.VerbatimPos(), e.VerbatimLen()));
    }
    EXPECT_EQ(NameOf(named), journal[0]);
    EXPECT_EQ(SaveAndTell(name, text), "EJournalFoundError");
    EXPECT_EQ(ReadFile(doc.path), edited);
    EXPECT_EQ(ReadFile(doc.one + "/" + journal[0]), kLarge);
  }
}

// A device that fails at one call of a write in place (some bytes of a
// write land first), or at every call from one on: the document ends with
// its old text, or its new one where only the journal's removal failed;
// where even putting the old bytes back failed, it carries the mark and the
// report names the journal, which holds the old bytes. Nothing else is left.
TEST(SaveFaultsWin32, AFailureAtAnyCallOfAWriteInPlaceLeavesTheOldTextTheNewOrTheMarkAndItsJournal) {
  for (const std::string& old : {kSmall, kLarge}) {
    const std::string text = Repaired(old);
    const std::size_t calls = InPlaceCalls(old).size();
    for (std::size_t fail_at = 0; fail_at < calls; ++fail_at) {
      for (const bool from_then_on : {false, true}) {
        SCOPED_TRACE(std::to_string(old.size()) + " bytes, failing at call " + std::to_string(fail_at) +
                     (from_then_on ? " and on" : ""));
        TOwnAppData appdata;
        TLinked doc(old);
        std::string named, raised;
        {
          std::size_t at = 0;
          THook hook([&](const TFileCallArgs& call) -> DWORD {
            const std::size_t now = at++;
            if (now != fail_at && !(from_then_on && now > fail_at)) return 0;
            // A write over the head lands whole or not at all (ini/save_mark.h).
            if (TouchesTheDocument(call.call) && !(At(call.file) == 0 && call.bytes.size() <= kSaveMarkSize))
              HalfOf(call);
            return ERROR_IO_DEVICE;
          });
          raised = SaveAndTell(doc.path, text, &named);
        }
        const std::string after = ReadFile(doc.path);
        const std::vector<std::string> left = Beside(doc.one);
        if (raised == "EFDamagedError" || raised == "EJournalLeftError") {
          ASSERT_EQ(left.size(), 1u);
          EXPECT_EQ(NameOf(named), left[0]);
          EXPECT_EQ(ReadFile(doc.one + "/" + left[0]), old);
          if (raised == "EFDamagedError") {
            // Old, new, or the mark, which names the journal (or, where the
            // new text's head is over it, ends with the journal's nonce).
            // The mark's own write that failed may not have landed.
            const std::optional<TSaveMark> mark = ReadSaveMark(after);
            ASSERT_TRUE(mark.has_value() || after == old || after == text) << "damaged without the mark";
            if (mark && !mark->journal.empty()) {
              EXPECT_EQ(NameOf(mark->journal), left[0]);
            } else if (mark) {
              ASSERT_TRUE(mark->nonce.has_value());
              char nonce[20];
              std::snprintf(nonce, sizeof nonce, "-%016llx", static_cast<unsigned long long>(*mark->nonce));
              EXPECT_TRUE(left[0].ends_with(nonce)) << left[0];
            }
          } else {
            EXPECT_TRUE(after == text || after == old);
          }
        } else if (raised == "none") {
          // The journal went to the next place that took it.
          EXPECT_EQ(after, text);
          EXPECT_EQ(left, std::vector<std::string>{});
        } else {
          EXPECT_TRUE(raised == "EWriteError" || raised == "EFCreateError") << raised;
          EXPECT_EQ(after, old);
          EXPECT_EQ(left, std::vector<std::string>{});
        }
        EXPECT_EQ(appdata.Journals(), std::vector<std::string>{});
        EXPECT_EQ(Beside(doc.two), std::vector<std::string>{});
      }
    }
  }
}

// Where the copy cannot be written whole (a full disk, a failing device),
// no byte of the document is touched and nothing is left; where the part
// beyond the old end cannot (a full disk), the old bytes are back and
// nothing is left.
TEST(SaveFaultsWin32, NoCopyOrNoRoomTheOldBytesStay) {
  const struct {
    const char* what;
    TFileCall fails;
    DWORD error;
    bool touched;
  } kCases[] = {
      {"the copy, disk full", TFileCall::kWriteCopy, ERROR_DISK_FULL, false},
      {"the copy, a device error", TFileCall::kWriteCopy, ERROR_IO_DEVICE, false},
      {"beyond the old end, disk full", TFileCall::kWriteDocument, ERROR_DISK_FULL, true},
  };
  // Longer than the old text, and than the mark.
  const std::string longer = kLarge + kLarge;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TOwnAppData appdata;
    TLinked doc(kLarge);
    bool touched = false;
    THook hook([&](const TFileCallArgs& call) -> DWORD {
      if (TouchesTheDocument(call.call)) touched = true;
      if (call.call != c.fails) return 0;
      if (call.call == TFileCall::kWriteDocument) Damage(call.file);
      return c.error;
    });
    EXPECT_EQ(SaveAndTell(doc.path, longer), "EWriteError");
    EXPECT_EQ(touched, c.touched);
    EXPECT_EQ(ReadFile(doc.path), kLarge);
    EXPECT_EQ(Beside(doc.one), std::vector<std::string>{});
  }
}

// A folder that takes no new file: the document is written in place, and
// the copy goes to the user's own folder, which the mark names, whence it
// is removed at the end.
TEST(SaveFaultsWin32, TheCopyGoesToTheUsersOwnFolderWhereTheDocumentsFolderTakesNone) {
  TOwnAppData appdata;
  TempDir dir;
  const std::string path = dir / "a.ini";
  WriteFile(path, kOld);
  std::wstring copy;
  std::string mark;
  std::vector<std::string> beside_at_write;
  THook hook([&](const TFileCallArgs& call) -> DWORD {
    if (call.call == TFileCall::kCreate && call.first.find(L"linkfix-test-") != std::wstring::npos &&
        call.first.find(L"\\linkfix\\") == std::wstring::npos)
      return ERROR_ACCESS_DENIED;
    if (call.call == TFileCall::kWriteCopy) copy = call.second;
    if (call.call == TFileCall::kWriteMark) mark = std::string(call.bytes);
    if (call.call == TFileCall::kWriteDocument) beside_at_write = dir.Entries();
    return 0;
  });
  EXPECT_EQ(SaveAndTell(path, kLonger), "none");
  EXPECT_EQ(ReadFile(path), kLonger);
  EXPECT_EQ(beside_at_write, std::vector<std::string>{"a.ini"});
  ASSERT_FALSE(copy.empty());
  EXPECT_NE(copy.find(L"\\linkfix\\"), std::wstring::npos);
  const std::optional<TSaveMark> read = ReadSaveMark(mark);
  ASSERT_TRUE(read.has_value());
  EXPECT_NE(read->journal.find("\\linkfix\\"), std::string::npos) << read->journal;
  EXPECT_EQ(::GetFileAttributesW(copy.c_str()), INVALID_FILE_ATTRIBUTES) << "the copy was left";
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"a.ini"});
  EXPECT_EQ(appdata.Journals(), std::vector<std::string>{});
}

// The new bytes are flushed but the journal cannot be removed: the run
// says so and names it. The document carries no mark, so the journal
// stops no later run.
TEST(SaveFaultsWin32, AJournalThatCannotBeRemovedIsNamedAndStopsNothing) {
  TOwnAppData appdata;
  TLinked doc;
  {
    THook hook([&](const TFileCallArgs& call) -> DWORD {
      return call.call == TFileCall::kRemoveJournal ? ERROR_ACCESS_DENIED : 0;
    });
    std::string named;
    EXPECT_EQ(SaveAndTell(doc.path, kShorter, &named), "EJournalLeftError");
    EXPECT_EQ(ReadFile(doc.path), kShorter);
    EXPECT_EQ(Beside(doc.one), std::vector<std::string>{NameOf(named)});
    EXPECT_EQ(ReadFile(doc.one + "/" + NameOf(named)), kOld);
  }
  EXPECT_EQ(SaveAndTell(doc.other, kLonger), "none");
  EXPECT_EQ(ReadFile(doc.path), kLonger);
}

// Partial copies of journals that runs the system going down ended left
// (no one holds them open): a write in place into the same document removes
// them, beside it and in the user's own folder, whatever name of it they
// were made through; another document's, and one that a process holds
// open, stay.
TEST(SaveFaultsWin32, AWriteInPlaceRemovesThePartialCopiesOfItsDocumentAndNothingElse) {
  TOwnAppData appdata;
  TLinked doc;
  BY_HANDLE_FILE_INFORMATION info{};
  HANDLE h = ::CreateFileA(doc.path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_TRUE(::GetFileInformationByHandle(h, &info));
  ::CloseHandle(h);
  const TFileIdentity id{info.dwVolumeSerialNumber, 0,
                         (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  const TFileIdentity another{id.volume, 0, id.file_low + 1};
  const std::string mine = PartialJournalName("a.ini", id, 7), by_other_name = PartialJournalName("b.ini", id, 9),
                    anothers = PartialJournalName("a.ini", another, 7), held = PartialJournalName("a.ini", id, 8);
  for (const std::string& name : {mine, anothers, held}) WriteFile(doc.one + "/" + name, "part");
  std::filesystem::create_directories(appdata.folder());
  WriteFile(appdata.folder() + "/" + by_other_name, "part");
  HANDLE holder = ::CreateFileA((doc.one + "/" + held).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(SaveAndTell(doc.path, kLonger), "none");
  ::CloseHandle(holder);
  EXPECT_EQ(ReadFile(doc.other), kLonger);
  std::vector<std::string> left = Beside(doc.one), want{anothers, held};
  std::sort(left.begin(), left.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_EQ(appdata.Journals(), std::vector<std::string>{});
}

// A save cut after its journal took its name and before the mark went on
// leaves a journal of a document that holds exactly its bytes: the next
// write in place through that name removes it. A journal of the document
// holding other bytes (an edit since the cut would make one such) stays.
TEST(SaveFaultsWin32, AJournalOfAnUntouchedDocumentGoesWithTheNextWriteInPlaceAndNoOtherJournal) {
  TOwnAppData appdata;
  TLinked doc(kLarge);
  {
    THook hook([&](const TFileCallArgs& call) -> DWORD {
      if (call.call == TFileCall::kWriteMark) throw TCut{};
      return 0;
    });
    try {
      Save(doc.path, Repaired(kLarge));
    } catch (const TCut&) {
    }
  }
  ASSERT_EQ(ReadFile(doc.path), kLarge);
  const std::vector<std::string> left = Beside(doc.one);
  ASSERT_EQ(left.size(), 1u);
  // Another journal of this document, in the user's own folder, with bytes
  // the document does not hold.
  const std::string other = left[0].substr(0, left[0].size() - 16) + "0123456789abcdef";
  std::filesystem::create_directories(appdata.folder());
  WriteFile(appdata.folder() + "/" + other, kOld);
  EXPECT_EQ(SaveAndTell(doc.path, kShorter), "none");
  EXPECT_EQ(ReadFile(doc.other), kShorter);
  EXPECT_EQ(Beside(doc.one), std::vector<std::string>{});
  EXPECT_EQ(appdata.Journals(), std::vector<std::string>{other});
}

// A run ended from outside in the middle of its write into the document
// (half of a write landed, then the process gone, as a power cut or End
// task ends it): the document carries the mark, and the next run, by the
// other name in another folder, puts the old bytes back and removes the
// journal; the repair then saves as usual.
TEST(SaveFaultsWin32, ARunEndedInTheMiddleOfAWriteInPlaceIsPutRightByTheNextRun) {
  TOwnAppData appdata;
  TLinked doc(kLarge);
  const std::string text = Repaired(kLarge);
  const std::string text_file = doc.dir / "text.ini";
  WriteFile(text_file, text);
  {
    test::TSaveProcess save(doc.path, "@" + text_file, "end-in-overwrite");
    ASSERT_TRUE(save.started());
    EXPECT_EQ(save.Status(), 9u);
  }
  const std::string torn = ReadFile(doc.path);
  ASSERT_TRUE(ReadSaveMark(torn).has_value());
  EXPECT_NE(torn, kLarge);
  ASSERT_EQ(Beside(doc.one).size(), 1u);
  bool put_right = false;
  EXPECT_NE(LoadPuttingRight(doc.other, TCodePage::ForId(932), &put_right), nullptr);
  EXPECT_TRUE(put_right);
  EXPECT_EQ(ReadFile(doc.path), kLarge);
  EXPECT_EQ(Beside(doc.one), std::vector<std::string>{});
  EXPECT_EQ(SaveAndTell(doc.other, text), "none");
  EXPECT_EQ(ReadFile(doc.path), text);
  EXPECT_EQ(Beside(doc.one), std::vector<std::string>{});
  EXPECT_EQ(Beside(doc.two), std::vector<std::string>{});
}

}  // namespace
}  // namespace linkfix
