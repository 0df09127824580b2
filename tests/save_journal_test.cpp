// The write into the document itself under a kill, a failing device and a
// copy-on-write disk, with its journal (the copy of the old bytes); the
// folder flush after a rename; and a link made while the load walks the
// path. All run against the linkfix executable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "big_document.h"
#include "run_util.h"
#include "test_util.h"

namespace linkfix {
namespace {

using test::ExpectReport;
using test::ReadFile;
using test::TempDir;
using test::TRun;
using test::WriteFile;

const std::string kJournalLead = "前回の保存が途中で終わっているため、何も変更しません。元の内容は ";
const std::string kDamagedLead = "保存の途中で失敗し、文書が壊れているかもしれません。元の内容は ";


std::vector<std::string> FaultShim(const std::string& path, std::vector<std::string> more) {
  more.insert(more.begin(), {"LD_PRELOAD=" LINKFIX_FAULT_SHIM, "LINKFIX_DOC=" + path,
                             "ASAN_OPTIONS=verify_asan_link_order=0"});
  return more;
}

// The journal's name for the document at path, as the program forms it.
std::string JournalNameOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  std::ostringstream name;
  name << "." << std::filesystem::path(path).filename().string() << ".linkfix-old-" << std::hex << st.st_dev << "-"
       << st.st_ino;
  return name.str();
}

// The journal of the last save into the document at path in `folder`: the
// name its identity gives and the save's nonce. Empty where none is there.
std::string JournalIn(const std::string& folder, const std::string& path) {
  const std::string lead = JournalNameOf(path) + "-";
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(lead, 0) == 0 && name.size() == lead.size() + 16) return folder + "/" + name;
  }
  return {};
}

const std::string kMarkHead = "; linkfix: a save was interrupted here; the old bytes are in ";

// A document whose repair is larger than the file it comes from: links
// without Main and Point gain both, and every line gains a CR.
std::string GrowingDocument(int links) {
  std::string text = "[RerederurIvad]\nLinks=" + std::to_string(links) + "\n";
  for (int i = 0; i < links; ++i) text += "[Link" + std::to_string(i) + "]\nOrigin=1\nFinal=2\n";
  return text;
}

// A document whose repair is smaller: every other link is dropped.
std::string ShrinkingDocument(int links) {
  std::string text = "[RerederurIvad]\r\nLinks=" + std::to_string(links) + "\r\n\r\n";
  for (int i = 0; i < links; ++i)
    text += "[Link" + std::to_string(i) + "]\r\nMain=0\r\nOrigin=" + (i % 2 ? "-1" : "1") +
            "\r\nFinal=2\r\nPoint=\r\n\r\n";
  return text;
}

// What linkfix makes of `old`, repaired in a folder of its own.
std::string RepairedForm(const std::string& old) {
  TempDir dir;
  WriteFile(dir / "doc.ini", old);
  EXPECT_EQ(test::RunLinkfix({"doc.ini"}, {.cwd = dir.path()}).status, 0);
  return ReadFile(dir / "doc.ini");
}

// Writes `bytes` into the file at path itself, keeping its other names: how
// the README tells a user to restore a document from its journal.
void WriteInto(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

struct TText {
  const char* name;
  std::string old;
};
std::vector<TText> LongerAndShorter() {
  return {{"a longer new text", GrowingDocument(20000)}, {"a shorter new text", ShrinkingDocument(20000)}};
}

// doc.ini in dir, holding `old` and hard-linked as other.ini, repaired by a
// run that a kill -9 ends at `where` (the shim's name of a call).
TRun KillInPlace(const TempDir& dir, const std::string& old, const char* where) {
  const std::string path = dir / "doc.ini";
  WriteFile(path, old);
  EXPECT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0);
  return test::RunLinkfix({"doc.ini"},
                          {.cwd = dir.path(), .env = FaultShim(path, {"LINKFIX_SIGNAL=9:" + std::string(where)})});
}

// A kill -9 while the mark goes on, in the middle of the write of the new
// text into a hard-linked document, or before the first flush: the journal
// is there, whole, with the old bytes, and the document carries the mark
// that names it; the next run refuses, names it and touches nothing; once
// the user has put the old bytes back and removed it, a run repairs the
// document.
TEST(SaveJournal, KillDuringTheWriteLeavesTheJournalAndTheNextRunRefuses) {
  for (const TText& t : LongerAndShorter()) {
    const std::string repaired = RepairedForm(t.old);
    ASSERT_NE(repaired.size(), t.old.size());
    for (const char* where : {"write", "write2", "fsync"}) {
      SCOPED_TRACE(std::string(t.name) + ", killed at " + where);
      TempDir dir;
      const std::string path = dir / "doc.ini";
      ASSERT_EQ(KillInPlace(dir, t.old, where).status, 128 + SIGKILL);
      const std::string mixed = ReadFile(path);
      EXPECT_FALSE(mixed == t.old || mixed == repaired);
      EXPECT_EQ(mixed.substr(0, kMarkHead.size()), kMarkHead);
      if (std::string(where) == "write2") {
        // Part new, part old: the new text's bytes after the mark, up to
        // where the write was cut.
        EXPECT_EQ(mixed.substr(512, 4096), repaired.substr(512, 4096));
      }
      const std::string journal = JournalIn(dir.path(), path);
      ASSERT_FALSE(journal.empty()) << "no journal";
      EXPECT_NE(mixed.find(journal), std::string::npos);
      EXPECT_TRUE(ReadFile(journal) == t.old);
      struct stat st;
      ASSERT_EQ(::stat(journal.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);

      // The check, by either name: nothing changes, and the trouble line
      // names the journal. (A repair would put the save right: see
      // ACutSaveIsPutRightWhereThatIsProvable.)
      for (const char* name : {"doc.ini", "other.ini"}) {
        TRun again = test::RunLinkfix({"--check", name}, {.cwd = dir.path()});
        EXPECT_EQ(again.status, 2);
        EXPECT_EQ(again.err, kJournalLead + journal + " にあります.\n");
        EXPECT_TRUE(ReadFile(path) == mixed);
        EXPECT_TRUE(ReadFile(journal) == t.old);
      }

      // Restored as the README says: the journal's bytes into the document,
      // then the journal removed.
      WriteInto(path, ReadFile(journal));
      ASSERT_EQ(::unlink(journal.c_str()), 0);
      TRun last = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path()});
      EXPECT_EQ(last.status, 0) << last.err;
      EXPECT_TRUE(ReadFile(dir / "other.ini") == repaired);
      EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"doc.ini", "other.ini"}));
    }
  }
}

// The files of the program's own in `folder` for the document at path: its
// journals and their partial copies, of any save.
std::vector<std::string> OwnFilesIn(const std::string& folder, const std::string& path) {
  std::string part = JournalNameOf(path);
  part.replace(part.find(".linkfix-old-"), 13, ".linkfix-part-");
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(JournalNameOf(path), 0) == 0 || name.rfind(part, 0) == 0) found.push_back(name);
  }
  return found;
}

// A save cut in the middle of the new text (part new, part old) is known
// from the document itself: every later run refuses it, names the journal
// and touches nothing, whoever runs it, with whatever environment, by its
// other name in a folder it may not list, and the check says so too.
TEST(SaveJournal, ATornDocumentIsRefusedByEveryLaterRun) {
  const std::string old = ShrinkingDocument(3000);
  TempDir dir, state, home;
  ::chmod(dir.path().c_str(), 0755);
  const std::string path = dir / "doc.ini";
  WriteFile(path, old);
  ::chmod(path.c_str(), 0644);
  ::mkdir((dir / "sub").c_str(), 0700);
  ASSERT_EQ(::link(path.c_str(), (dir / "sub/other.ini").c_str()), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / "sub").c_str(), 65534, 65534), 0);
  }
  ::chmod((dir / "sub").c_str(), 0300);
  TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .env = FaultShim(path, {"LINKFIX_SIGNAL=9:write2"})});
  ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
  const std::string torn = ReadFile(path);
  const std::string journal = JournalIn(dir.path(), path);
  ASSERT_FALSE(journal.empty());
  ASSERT_TRUE(ReadFile(journal) == old);
  const std::string report = kJournalLead + journal + " にあります.";
  // The check first: a trouble line that names the journal, status 2.
  TRun check = test::RunLinkfix({"--check", "doc.ini"}, {.cwd = dir.path()});
  EXPECT_EQ(check.status, 2);
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.err, report + "\n");
  EXPECT_TRUE(ReadFile(path) == torn);
  // Then repairs: a run that cannot put the save right (another user, who
  // may not write the document nor owns the journal) refuses; one that can
  // puts the old bytes back and repairs them. None repairs the torn bytes.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool as_nobody;
  } kRuns[] = {
      {"another user", {"doc.ini"}, {}, true},
      {"the other name, in a folder it may not list", {"sub/other.ini"}, {}, root},
      {"another private folder", {"doc.ini"}, {"XDG_STATE_HOME=" + state.path(), "HOME=" + home.path()}, false},
  };
  const std::string repaired = RepairedForm(old);
  int put_right = 0;
  for (const auto& run : kRuns) {
    if (run.as_nobody && !root) continue;
    SCOPED_TRACE(run.name);
    TRun again = test::RunLinkfix(run.args, {.cwd = dir.path(), .as_nobody = run.as_nobody, .env = run.env});
    if (run.as_nobody) {
      ExpectReport(again, "EJournalFoundError", report);
      EXPECT_TRUE(ReadFile(path) == torn);
      EXPECT_TRUE(ReadFile(journal) == old);
    } else {
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_TRUE(ReadFile(path) == repaired);
      put_right += again.out.find("元の内容に戻しました") != std::string::npos;
    }
  }
  EXPECT_EQ(put_right, 1);
  EXPECT_EQ(::access(journal.c_str(), F_OK), -1);
  ::chmod((dir / "sub").c_str(), 0700);
}

// A save cut at any moment after the mark went on is put right by the next
// run, where the document is exactly what the cut save leaves and the
// journal is the one of that save: the old bytes back, the journal gone,
// then the repair as usual, status 0, and the terminal says so. Anything
// else is refused, the document and the journal as they were: an edit
// since, a journal moved away, a journal whose bytes are not the old ones.
TEST(SaveJournal, ACutSaveIsPutRightWhereThatIsProvable) {
  const std::string kPutRight = "途中で終わっていた前回の保存を取り消し、元の内容に戻しました\n";
  const std::string kCompletion = "修正が終わりました\n";
  for (const TText& t : LongerAndShorter()) {
    const std::string repaired = RepairedForm(t.old);
    for (const char* where : {"write", "write2", "fsync"}) {
      for (const char* then : {"nothing", "an edit", "the journal moved", "another journal"}) {
        const std::string after = then;
        SCOPED_TRACE(std::string(t.name) + ", killed at " + where + ", then " + then);
        TempDir dir;
        const std::string path = dir / "doc.ini";
        ASSERT_EQ(KillInPlace(dir, t.old, where).status, 128 + SIGKILL);
        const std::string journal = JournalIn(dir.path(), path);
        ASSERT_FALSE(journal.empty());
        if (after == "an edit") {
          std::string edited = ReadFile(path);
          edited[edited.size() / 2] = edited[edited.size() / 2] == 'x' ? 'y' : 'x';
          WriteInto(path, edited);
        } else if (after == "the journal moved") {
          ASSERT_EQ(::rename(journal.c_str(), (dir / "moved").c_str()), 0);
        } else if (after == "another journal") {
          WriteInto(journal, ReadFile(journal).substr(1));
        }
        const std::string torn = ReadFile(path);
        const std::string journal_bytes = after == "the journal moved" ? "" : ReadFile(journal);
        TRun next = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path()});
        if (after == "nothing") {
          EXPECT_EQ(next.status, 0) << next.err;
          EXPECT_EQ(next.out, kPutRight + kCompletion);
          EXPECT_TRUE(ReadFile(path) == repaired);
          EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"doc.ini", "other.ini"}));
        } else {
          ExpectReport(next, "EJournalFoundError", kJournalLead + journal + " にあります.");
          EXPECT_TRUE(ReadFile(path) == torn);
          if (after != "the journal moved") {
            EXPECT_TRUE(ReadFile(journal) == journal_bytes);
          }
        }
      }
    }
  }
}

// Where the journal's path is too long for the mark's line, the mark holds
// its name alone: the refusal still names the whole path (found in the
// journal's places by the mark's nonce), and the cut save is still put
// right, its mark being the one the save wrote.
TEST(SaveJournal, AMarkThatHoldsOnlyTheJournalsNameFindsItsJournal) {
  const std::string kPutRight = "途中で終わっていた前回の保存を取り消し、元の内容に戻しました\n";
  const std::string old = ShrinkingDocument(3000);
  const std::string repaired = RepairedForm(old);
  for (const bool put_right : {false, true}) {
    SCOPED_TRACE(put_right ? "repaired" : "checked");
    TempDir top;
    // Folders deep enough that the journal's path beside the document
    // passes the room the mark has for it (about 410 bytes).
    std::string deep = top.path();
    for (int i = 0; i < 4; ++i) {
      deep += "/" + std::string(100, static_cast<char>('a' + i));
      ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    }
    const std::string path = deep + "/doc.ini";
    WriteFile(path, old);
    ASSERT_EQ(::link(path.c_str(), (deep + "/other.ini").c_str()), 0);
    ASSERT_EQ(test::RunLinkfix({"doc.ini"}, {.cwd = deep, .env = FaultShim(path, {"LINKFIX_SIGNAL=9:write2"})}).status,
              128 + SIGKILL);
    const std::string journal = JournalIn(deep, path);
    ASSERT_FALSE(journal.empty());
    ASSERT_GT(journal.size(), 420u);
    const std::string torn = ReadFile(path);
    const std::string name = journal.substr(journal.rfind('/') + 1);
    EXPECT_EQ(torn.substr(0, kMarkHead.size()), kMarkHead);
    const std::string head = std::to_string(name.size()) + ":" + name + " ";
    EXPECT_EQ(torn.substr(kMarkHead.size(), head.size()), head);
    EXPECT_EQ(torn.find(deep), std::string::npos);
    if (!put_right) {
      TRun check = test::RunLinkfix({"--check", "doc.ini"}, {.cwd = deep});
      EXPECT_EQ(check.status, 2);
      EXPECT_EQ(check.err, kJournalLead + journal + " にあります.\n");
      EXPECT_TRUE(ReadFile(path) == torn);
    } else {
      TRun run = test::RunLinkfix({"doc.ini"}, {.cwd = deep});
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out.substr(0, kPutRight.size()), kPutRight);
      EXPECT_TRUE(ReadFile(path) == repaired);
      EXPECT_TRUE(JournalIn(deep, path).empty());
    }
  }
}

// A run killed while it writes the journal leaves a partial copy under the
// program's own name for it; the document was not touched. A later save
// into the document removes such copies of its own, wherever they lie and
// through whichever name they were made, and nothing else.
TEST(SaveJournal, PartialCopiesOfTheDocumentsJournalsAreRemoved) {
  const std::string old = test::Fixture("damaged.ini"), repaired = test::Fixture("damaged.repaired.ini");
  TempDir dir, state;
  const std::string path = dir / "doc.ini";
  WriteFile(path, old);
  ASSERT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0);
  const std::vector<std::string> env = {"XDG_STATE_HOME=" + state.path()};
  std::vector<std::string> kill = FaultShim(path, {"LINKFIX_SIGNAL=9:jsync"});
  kill.insert(kill.end(), env.begin(), env.end());
  TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .env = kill});
  ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
  EXPECT_EQ(ReadFile(path), old);
  const std::vector<std::string> left = OwnFilesIn(dir.path(), path);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find(".linkfix-part-"), std::string::npos);

  // More of them, made by hand in the program's form, and files that are
  // not the program's or not this document's.
  ::mkdir((state / "linkfix").c_str(), 0700);
  std::string part = JournalNameOf(path);
  part.replace(part.find(".linkfix-old-"), 13, ".linkfix-part-");
  const std::string other_name = ".other.ini" + part.substr(part.find(".linkfix-part-"));
  const std::string mine_private = state / ("linkfix/" + other_name + "-fedcba9876543210");
  const std::string mine_tmp = test::OwnTmp() + "/" + part + "-00000000000000aa";
  WriteFile(mine_private, "part");
  WriteFile(mine_tmp, "part");
  const std::vector<std::string> kept = {dir / (part + "0-0123456789abcdef"),  // another inode number
                                         dir / ".doc.ini.linkfix-AbC123",      // a replacement's new file
                                         dir / (part + "-0123456789abcdef.txt")};
  for (const std::string& k : kept) WriteFile(k, "not ours");
  std::string others;
  if (::geteuid() == 0) {
    others = test::OwnTmp() + "/" + part + "-00000000000000bb";
    WriteFile(others, "another user's");
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  }
  r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .env = env});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(path), repaired);
  EXPECT_EQ(::access((dir / left[0]).c_str(), F_OK), -1);
  EXPECT_EQ(::access(mine_private.c_str(), F_OK), -1);
  EXPECT_EQ(::access(mine_tmp.c_str(), F_OK), -1);
  for (const std::string& k : kept) {
    EXPECT_EQ(ReadFile(k), "not ours") << k;
    ::unlink(k.c_str());
  }
  if (!others.empty()) {
    EXPECT_EQ(ReadFile(others), "another user's");
    ::unlink(others.c_str());
  }
}

// The journal's flush fails: its partial copy goes, and the next place is
// tried; where every place fails, the save fails with the document as it
// was and no copy left anywhere.
TEST(SaveJournal, AFailedJournalFlushLeavesNoCopy) {
  const std::string old = test::Fixture("damaged.ini"), repaired = test::Fixture("damaged.repaired.ini");
  for (const bool every : {false, true}) {
    SCOPED_TRACE(every ? "every place fails" : "the place beside the document fails");
    TempDir dir, state;
    const std::string path = dir / "doc.ini";
    WriteFile(path, old);
    ASSERT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0);
    std::vector<std::string> env = FaultShim(path, {every ? "LINKFIX_FAIL=jsync:5:1:0" : "LINKFIX_FAIL=jsync:5:1:1"});
    env.push_back("XDG_STATE_HOME=" + state.path());
    const std::vector<std::string> in_tmp = OwnFilesIn(test::OwnTmp(), path);
    TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .env = env});
    if (every) {
      ExpectReport(r, "EWriteError", "ストリームへの書き込みエラー.");
      // Each place named with why it took no journal, in the order tried.
      std::size_t at = 0;
      for (const std::string& place :
           {std::filesystem::canonical(dir.path()).string(), state / "linkfix", test::OwnTmp()}) {
        at = r.err.find("\nlinkfix: " + place + ": ", at);
        ASSERT_NE(at, std::string::npos) << place << " in\n" << r.err;
        ++at;
      }
      // The title, the report's two lines, a line for each place.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 6) << r.err;
      EXPECT_EQ(r.err.find("linkfix: doc.ini"), std::string::npos) << r.err;
      EXPECT_EQ(ReadFile(path), old);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ReadFile(path), repaired);
    }
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"doc.ini", "other.ini"}));
    EXPECT_TRUE(OwnFilesIn(state / "linkfix", path).empty());
    EXPECT_EQ(OwnFilesIn(test::OwnTmp(), path), in_tmp);
  }
}

// A journal without the mark on its document stops nothing: one left by an
// earlier file whose inode number the document got, in any place, at the
// name the document's identity gives (of the form without a nonce, too),
// the user's own or another user's. The repair goes through and leaves it.
TEST(SaveJournal, AJournalWithoutTheMarkStopsNothing) {
  const std::string old = test::Fixture("damaged.ini"), repaired = test::Fixture("damaged.repaired.ini");
  TempDir dir, state;
  const std::string path = dir / "doc.ini";
  const std::vector<std::string> env = {"XDG_STATE_HOME=" + state.path()};
  ::mkdir((state / "linkfix").c_str(), 0700);
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    std::string folder;
    const char* end;  // after the name the identity gives
    bool others;      // another user's (root only)
    bool hard_link;
  } kCases[] = {
      {"beside, without a nonce", dir.path(), "", false, false},
      {"beside, with a nonce, a hard-linked document", dir.path(), "-0123456789abcdef", false, true},
      {"in the private folder, without a nonce", state / "linkfix", "", false, true},
      {"in the temporary files' folder, with a nonce", test::OwnTmp(), "-fedcba9876543210", false, true},
      {"another user's, in the temporary files' folder", test::OwnTmp(), "", true, true},
      {"another user's, beside", dir.path(), "-0123456789abcdef", true, true},
  };
  for (const auto& c : kCases) {
    if (c.others && !root) continue;
    SCOPED_TRACE(c.name);
    WriteFile(path, old);
    if (c.hard_link) {
      ASSERT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0);
    }
    const std::string journal = c.folder + "/" + JournalNameOf(path) + c.end;
    WriteFile(journal, "the old bytes of a file long gone");
    if (c.others) {
      ASSERT_EQ(::chown(journal.c_str(), 65534, 65534), 0);
    }
    TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .env = env});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(path), repaired);
    EXPECT_EQ(ReadFile(journal), "the old bytes of a file long gone");
    ::unlink(journal.c_str());
    ::unlink((dir / "other.ini").c_str());
    EXPECT_TRUE(std::filesystem::is_empty(state / "linkfix"));
  }
}

// A complete journal of this very document that holds the document's own
// bytes (a save cut after the journal was named, before its mark went on)
// goes at the next write into the document, wherever it lies; every other
// one stays: other bytes, another user's, another document's.
TEST(SaveJournal, AJournalHoldingTheDocumentsOwnBytesGoesAtTheNextWriteInPlace) {
  const std::string old = test::Fixture("damaged.ini"), repaired = test::Fixture("damaged.repaired.ini");
  TempDir dir, state;
  ASSERT_EQ(::mkdir((state / "linkfix").c_str(), 0700), 0);
  const std::string path = dir / "doc.ini";
  WriteFile(path, old);
  ASSERT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0);
  WriteFile(dir / "third.ini", old);
  const std::string lead = JournalNameOf(path);
  const struct {
    std::string journal;
    std::string bytes;
    bool others;  // another user's (root only)
    bool stays;
  } kJournals[] = {
      {dir / lead + "-0123456789abcdef", old, false, false},
      {state / "linkfix" + "/" + lead + "-00000000000000aa", old, false, false},
      {test::OwnTmp() + "/" + lead + "-00000000000000bb", old, false, false},
      {dir / lead + "-1111111111111111", old + "\r\n", false, true},
      {dir / lead + "-2222222222222222", old.substr(0, old.size() - 1), false, true},
      {dir / lead + "-5555555555555555", "X" + old.substr(1), false, true},
      {test::OwnTmp() + "/" + lead + "-3333333333333333", old, true, true},
      {dir / JournalNameOf(dir / "third.ini") + "-4444444444444444", old, false, true},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& j : kJournals) {
    WriteFile(j.journal, j.bytes);
    if (j.others && root) {
      ASSERT_EQ(::chown(j.journal.c_str(), 65534, 65534), 0);
    }
  }
  TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .env = {"XDG_STATE_HOME=" + state.path()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(path), repaired);
  for (const auto& j : kJournals) {
    if (j.others && !root) continue;
    SCOPED_TRACE(j.journal);
    EXPECT_EQ(::access(j.journal.c_str(), F_OK) == 0, j.stays);
    if (j.stays) {
      EXPECT_TRUE(ReadFile(j.journal) == j.bytes);
    }
    ::unlink(j.journal.c_str());
  }
}

// A failed flush after the write: the old bytes go back exactly, with no
// tail of a longer new text behind them and no journal left; where even
// putting them back fails, the journal stays, whole, and the report names
// it.
TEST(SaveJournal, FailureAfterTheWritePutsBackExactlyTheOldBytes) {
  for (const TText& t : LongerAndShorter()) {
    for (const bool put_back_fails : {false, true}) {
      SCOPED_TRACE(std::string(t.name) + (put_back_fails ? ", every flush failing" : ", one flush failing"));
      TempDir dir;
      const std::string path = dir / "doc.ini";
      WriteFile(path, t.old);
      ASSERT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0);
      // The first flush is the mark's; the second the new text's.
      const std::string fail = put_back_fails ? "LINKFIX_FAIL=fsync:5:2:0" : "LINKFIX_FAIL=fsync:5:2:1";
      TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .env = FaultShim(path, {fail})});
      const std::string journal = JournalIn(dir.path(), path);
      if (!put_back_fails) {
        ExpectReport(r, "EWriteError", "ストリームへの書き込みエラー.");
        EXPECT_EQ(ReadFile(path).size(), t.old.size());
        EXPECT_TRUE(ReadFile(path) == t.old);
        EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"doc.ini", "other.ini"}));
      } else {
        ExpectReport(r, "EFDamagedError", kDamagedLead + journal + " にあります.");
        EXPECT_TRUE(ReadFile(journal) == t.old);
        EXPECT_EQ(ReadFile(path).substr(0, kMarkHead.size()), kMarkHead);
      }
    }
  }
}

// The load expected the document to be replaced, so the repair gave back
// the memory of the long run of link sections it removed; then the system
// refuses the rename, and the save goes into the document itself: the old
// bytes it keeps for that are every one of the file's, as a run killed
// partway shows by the journal it leaves.
TEST(SaveJournal, RefusedRenameAfterMemoryWasGivenBackKeepsEveryOldByte) {
  test::TBigDocument big;
  big.links = 40000;
  big.data_every = 1 << 30;  // one long run of link sections, removed together
  const std::string old = big.InputText();
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed during the write" : "saved");
    TempDir dir;
    const std::string path = dir / "doc.ini";
    WriteFile(path, old);
    std::vector<std::string> faults = {"LINKFIX_FAIL=rename:16:1:0"};  // EBUSY
    if (kill) faults.push_back("LINKFIX_SIGNAL=9:write2");
    TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .env = FaultShim(path, faults)});
    const std::string journal = JournalIn(dir.path(), path);
    if (kill) {
      EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
      EXPECT_TRUE(ReadFile(journal) == old);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(big.FileIsRepaired(path));
      EXPECT_EQ(dir.Entries(), std::vector<std::string>{"doc.ini"});
    }
  }
}

// Where the document's folder takes no new file, the journal goes to the
// user's private folder (made with mode 0700), and a later run finds it
// there; a private folder that others may enter is not used.
TEST(SaveJournal, JournalGoesToThePrivateFolderWhereTheDocumentsFolderRefusesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an ordinary user's folders";
  const std::string old = GrowingDocument(20000);
  TempDir dir, state;
  ASSERT_EQ(::chown(state.path().c_str(), 65534, 65534), 0);
  const std::string path = dir / "doc.ini";
  WriteFile(path, old);
  ::chmod(path.c_str(), 0666);
  ::chmod(dir.path().c_str(), 0555);
  const std::vector<std::string> env = {"XDG_STATE_HOME=" + state.path()};
  std::vector<std::string> kill = FaultShim(path, {"LINKFIX_SIGNAL=9:write2"});
  kill.insert(kill.end(), env.begin(), env.end());
  TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .as_nobody = true, .env = kill});
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
  const std::string journal = JournalIn(state / "linkfix", path);
  struct stat st;
  ASSERT_EQ(::stat((state / "linkfix").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(ReadFile(journal) == old);
  TRun again = test::RunLinkfix({"--check", "doc.ini"}, {.cwd = dir.path(), .as_nobody = true, .env = env});
  EXPECT_EQ(again.err, kJournalLead + journal + " にあります.\n");
  // The next repair finds the journal through the mark and puts the save
  // right.
  again = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .as_nobody = true, .env = env});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(ReadFile(path) == RepairedForm(old));
  EXPECT_EQ(::access(journal.c_str(), F_OK), -1);
  WriteInto(path, old);

  // A private folder others may enter: the journal goes to the shared
  // folder for temporary files instead, made there by the user alone.
  ::chmod((state / "linkfix").c_str(), 0755);
  r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .as_nobody = true, .env = kill});
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
  EXPECT_EQ(::access(journal.c_str(), F_OK), -1);
  const std::string shared = JournalIn(test::OwnTmp(), path);
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(ReadFile(shared) == old);
  again = test::RunLinkfix({"--check", "doc.ini"}, {.cwd = dir.path(), .as_nobody = true, .env = env});
  EXPECT_EQ(again.err, kJournalLead + shared + " にあります.\n");
  again = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .as_nobody = true, .env = env});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(::access(shared.c_str(), F_OK), -1);
  WriteInto(path, old);

  // Without a kill: the repair, and no journal anywhere.
  TRun ok = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .as_nobody = true, .env = env});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(ReadFile(path) == RepairedForm(old));
  EXPECT_TRUE(std::filesystem::is_empty(state / "linkfix"));
  EXPECT_EQ(::access(shared.c_str(), F_OK), -1);
  ::chmod(dir.path().c_str(), 0755);
}

// The flush of the folder after the rename fails: the new bytes are in
// place, but the run says they may not survive a crash, with status 1.
TEST(SaveJournal, FailedFolderFlushAfterTheRenameIsReported) {
  const std::string old = test::Fixture("damaged.ini"), repaired = test::Fixture("damaged.repaired.ini");
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "a document replaced" : "a document created");
    TempDir dir;
    const std::string path = dir / "doc.ini";
    if (exists) WriteFile(path, old);
    TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .env = FaultShim(path, {"LINKFIX_FAIL=dirsync:5:1:0"})});
    ExpectReport(r, "ENotDurableError", "ファイル doc.ini を保存しましたが、停電などの際には元に戻るおそれがあります.");
    EXPECT_EQ(ReadFile(path), exists ? repaired : "[RerederurIvad]\r\nLinks=0\r\n\r\n");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"doc.ini"});
  }
}

// A loop-mounted btrfs image of its own; none where that cannot be made.
class TCopyOnWriteDisk {
 public:
  TCopyOnWriteDisk(const std::string& image, const std::string& where) : where_(where) {
    ::mkdir(where.c_str(), 0755);
    const std::string make = "truncate -s 300M '" + image + "' && mkfs.btrfs -q -f '" + image +
                             "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + where + "' 2>/dev/null";
    mounted_ = std::system(make.c_str()) == 0;
  }
  ~TCopyOnWriteDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills the disk with a file of its own, to the last block.
  void Fill() {
    const std::string fill = "dd if=/dev/urandom of='" + where_ + "/fill' bs=1M >/dev/null 2>&1; sync";
    (void)std::system(fill.c_str());
  }
  void Unfill() {
    ::unlink((where_ + "/fill").c_str());
    ::sync();
  }

 private:
  std::string where_;
  bool mounted_ = false;
};

// A hard-linked 8 MB document on a nearly full btrfs: fallocate succeeds
// there for a text no longer than the old one, yet every overwrite takes
// new blocks. The room is not proven, so the old bytes stay, and no journal
// is left; with room, the repair. A shorter and a longer new text.
TEST(SaveJournal, CopyOnWriteDiskWithoutRoomKeepsTheOldBytes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  if (std::system("command -v mkfs.btrfs >/dev/null") != 0) GTEST_SKIP() << "btrfs-progs is not installed";
  const TText kTexts[] = {{"a shorter new text", ShrinkingDocument(170000)},
                          {"a longer new text", GrowingDocument(300000)}};
  for (const TText& t : kTexts) {
    SCOPED_TRACE(t.name);
    TempDir work, state;
    TCopyOnWriteDisk disk(work / "btrfs.img", work / "mnt");
    if (!disk.mounted()) GTEST_SKIP() << "a loop-mounted btrfs cannot be made here";
    ASSERT_GT(t.old.size(), 8u << 20);
    const std::string repaired = RepairedForm(t.old);
    const std::string dir = work / "mnt", path = dir + "/doc.ini";
    WriteFile(path, t.old);
    ASSERT_EQ(::link(path.c_str(), (dir + "/other.ini").c_str()), 0);
    ::sync();
    disk.Fill();
    const std::vector<std::string> env = {"XDG_STATE_HOME=" + state.path()};
    TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir, .env = env});
    ExpectReport(r, "EWriteError", "ストリームへの書き込みエラー.");
    EXPECT_TRUE(ReadFile(path) == t.old);
    EXPECT_TRUE(ReadFile(dir + "/other.ini") == t.old);
    EXPECT_EQ(JournalIn(dir, path), "");
    EXPECT_EQ(JournalIn(state / "linkfix", path), "");
    EXPECT_EQ(JournalIn(test::OwnTmp(), path), "");

    disk.Unfill();
    r = test::RunLinkfix({"doc.ini"}, {.cwd = dir, .env = env});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(dir + "/other.ini") == repaired);
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"doc.ini", "other.ini"}));
  }
}

// Root repairs a path in a sticky world-writable folder, with the kernel's
// protection of links there switched off; another user makes a link at the
// path to a file only root may read while one lookup of the load is held
// (strace holds each in turn). The file behind the link is never written.
TEST(SaveJournal, LinkMadeWhileTheLoadLooksIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to repair as root in another user's race";
  if (std::system("command -v strace >/dev/null && command -v runuser >/dev/null") != 0)
    GTEST_SKIP() << "strace or runuser is not installed";
  const std::string protect = "/proc/sys/fs/protected_symlinks";
  const std::string was = ReadFile(protect);
  WriteFile(protect, "0\n");
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  ::mkdir((dir / "secret").c_str(), 0700);
  ::mkdir((dir / "share").c_str(), 0777);
  ::chmod((dir / "share").c_str(), 01777);
  const std::string key = dir / "secret/key", link = dir / "share/doc.ini";
  WriteFile(key, "root only\n");
  ::chmod(key.c_str(), 0600);
  for (int n = 1; n <= 14; ++n) {
    SCOPED_TRACE("lookup " + std::to_string(n) + " held");
    ::unlink(link.c_str());
    const std::string run = "(sleep 0.4; runuser -u nobody -- ln -s '" + key + "' '" + link +
                            "') & strace -qq -o /dev/null -e trace=newfstatat -e inject=newfstatat:delay_exit=1000000:when=" +
                            std::to_string(n) + " " LINKFIX_EXE " '" + link + "' >/dev/null 2>&1; wait";
    (void)std::system(run.c_str());
    EXPECT_EQ(ReadFile(key), "root only\n");
  }
  WriteFile(protect, was);
}

}  // namespace
}  // namespace linkfix
