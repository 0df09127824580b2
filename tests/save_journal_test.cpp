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

// A kill -9 in the middle of the write into a hard-linked document, or
// after it but before the flush: the journal is there, whole, with the old
// bytes; the next run refuses, names it and touches nothing; once the user
// has put the old bytes back and removed it, a run repairs the document.
TEST(SaveJournal, KillDuringTheWriteLeavesTheJournalAndTheNextRunRefuses) {
  for (const TText& t : LongerAndShorter()) {
    const std::string repaired = RepairedForm(t.old);
    ASSERT_NE(repaired.size(), t.old.size());
    for (const char* where : {"write", "fsync"}) {
      SCOPED_TRACE(std::string(t.name) + ", killed at " + where);
      TempDir dir;
      const std::string path = dir / "doc.ini";
      WriteFile(path, t.old);
      ASSERT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0);
      const std::string journal = dir / JournalNameOf(path);
      TRun r = test::RunLinkfix(
          {"doc.ini"}, {.cwd = dir.path(), .env = FaultShim(path, {"LINKFIX_SIGNAL=9:" + std::string(where)})});
      ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
      const std::string mixed = ReadFile(path);
      if (std::string(where) == "fsync") {
        EXPECT_TRUE(mixed == repaired);
      } else {
        EXPECT_FALSE(mixed == t.old || mixed == repaired);
      }
      ASSERT_EQ(::access(journal.c_str(), F_OK), 0) << "no journal " << journal;
      EXPECT_TRUE(ReadFile(journal) == t.old);
      struct stat st;
      ASSERT_EQ(::stat(journal.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);

      // The second run: nothing changes, and the report names the journal.
      for (const char* name : {"doc.ini", "other.ini"}) {
        TRun again = test::RunLinkfix({name}, {.cwd = dir.path()});
        ExpectReport(again, "EJournalFoundError", kJournalLead + journal + " にあります.");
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

// What counts as a journal of the document: a file of the user's own with
// the name the document's identity gives, beside it, in the private folder
// or in /tmp. Another user's file of that name (anyone may make one in
// /tmp) or a journal of another document does not stop the repair.
TEST(SaveJournal, OnlyTheUsersOwnJournalOfThisDocumentStopsTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  const std::string old = test::Fixture("damaged.ini"), repaired = test::Fixture("damaged.repaired.ini");
  TempDir dir, state;
  const std::string path = dir / "doc.ini";
  const std::vector<std::string> env = {"XDG_STATE_HOME=" + state.path()};
  ::mkdir((state / "linkfix").c_str(), 0700);
  const struct {
    const char* name;
    std::string folder;
    bool others;      // another user's
    bool elsewhere;   // named for another document
    bool stops;
  } kCases[] = {
      {"the user's, beside", dir.path(), false, false, true},
      {"the user's, in the private folder", state / "linkfix", false, false, true},
      {"the user's, in /tmp", "/tmp", false, false, true},
      {"another user's, in /tmp", "/tmp", true, false, false},
      {"another user's, beside", dir.path(), true, false, false},
      {"another document's, beside", dir.path(), false, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, old);
    std::string journal = c.folder + "/" + JournalNameOf(path);
    if (c.elsewhere) journal += "0";
    WriteFile(journal, "the old bytes");
    if (c.others) {
      ASSERT_EQ(::chown(journal.c_str(), 65534, 65534), 0);
    }
    TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .env = env});
    if (c.stops) {
      ExpectReport(r, "EJournalFoundError", kJournalLead + journal + " にあります.");
      EXPECT_EQ(ReadFile(path), old);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ReadFile(path), repaired);
    }
    EXPECT_EQ(ReadFile(journal), "the old bytes");
    ::unlink(journal.c_str());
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
      const std::string journal = dir / JournalNameOf(path);
      const std::string fail = put_back_fails ? "LINKFIX_FAIL=fsync:5:1:0" : "LINKFIX_FAIL=fsync:5:1:1";
      TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .env = FaultShim(path, {fail})});
      if (!put_back_fails) {
        ExpectReport(r, "EWriteError", "ストリームへの書き込みエラー.");
        EXPECT_EQ(ReadFile(path).size(), t.old.size());
        EXPECT_TRUE(ReadFile(path) == t.old);
        EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"doc.ini", "other.ini"}));
      } else {
        ExpectReport(r, "EFDamagedError", kDamagedLead + journal + " にあります.");
        EXPECT_TRUE(ReadFile(journal) == t.old);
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
    const std::string journal = dir / JournalNameOf(path);
    std::vector<std::string> faults = {"LINKFIX_FAIL=rename:16:1:0"};  // EBUSY
    if (kill) faults.push_back("LINKFIX_SIGNAL=9:write");
    TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .env = FaultShim(path, faults)});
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
  const std::string journal = state / ("linkfix/" + JournalNameOf(path));
  const std::vector<std::string> env = {"XDG_STATE_HOME=" + state.path()};
  std::vector<std::string> kill = FaultShim(path, {"LINKFIX_SIGNAL=9:write"});
  kill.insert(kill.end(), env.begin(), env.end());
  TRun r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .as_nobody = true, .env = kill});
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
  struct stat st;
  ASSERT_EQ(::stat((state / "linkfix").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(ReadFile(journal) == old);
  TRun again = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .as_nobody = true, .env = env});
  ExpectReport(again, "EJournalFoundError", kJournalLead + journal + " にあります.");
  WriteInto(path, old);
  ASSERT_EQ(::unlink(journal.c_str()), 0);

  // A private folder others may enter: the journal goes to the shared
  // folder for temporary files instead, made there by the user alone.
  ::chmod((state / "linkfix").c_str(), 0755);
  r = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .as_nobody = true, .env = kill});
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
  EXPECT_EQ(::access(journal.c_str(), F_OK), -1);
  const std::string shared = "/tmp/" + JournalNameOf(path);
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(ReadFile(shared) == old);
  again = test::RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .as_nobody = true, .env = env});
  ExpectReport(again, "EJournalFoundError", kJournalLead + shared + " にあります.");
  WriteInto(path, old);
  ::unlink(shared.c_str());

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
    EXPECT_EQ(::access((dir + "/" + JournalNameOf(path)).c_str(), F_OK), -1);
    EXPECT_EQ(::access((state / ("linkfix/" + JournalNameOf(path))).c_str(), F_OK), -1);
    EXPECT_EQ(::access(("/tmp/" + JournalNameOf(path)).c_str(), F_OK), -1);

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
