// Loading from and saving to files: the existence rule, the errors, and the
// save that leaves either the old file or the new one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "app/repair.h"
#include "big_document.h"
#include "ini/file_io.h"
#include "ini/platform/posix/file_system_kind.h"
#include "test_util.h"
#include "tests/ini_model.h"

namespace linkfix {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

TIniDocumentPtr Load(const std::string& path) { return LoadDocument(path, test::Sjis()); }

// Runs f in a child process and returns its exit status, so that limits and
// identities set for the child leave the test process alone.
template <class F>
int InChild(F&& f) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = f();
    } catch (const EFCreateError&) {
      code = 10;
    } catch (const EWriteError&) {
      code = 11;
    } catch (const EFOpenError&) {
      code = 12;
    } catch (...) {
      code = 13;
    }
    std::_Exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Drops to an ordinary user, so that permission bits count even under root.
void BecomeNobody() {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(98);
}

TEST(IniFile, MissingPathOrFolderLoadsEmpty) {
  TempDir dir;
  EXPECT_EQ(SectionCount(*Load(dir / "none.ini")), 0u);
  EXPECT_EQ(SectionCount(*Load(dir.path())), 0u);
  EXPECT_EQ(SectionCount(*Load("")), 0u);
  EXPECT_TRUE(dir.Entries().empty());
}

// A new file gets the mode any new file gets here, not the temporary's 0600.
TEST(IniFile, SavingAnEmptyNewDocumentMakesAnEmptyFile) {
  TempDir dir;
  const mode_t mask = ::umask(022);
  SaveDocument(*Load(dir / "new.ini"));
  ::umask(mask);
  EXPECT_EQ(ReadFile(dir / "new.ini"), "");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"new.ini"});
  struct stat st;
  ASSERT_EQ(::stat((dir / "new.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~022u);
}

TEST(IniFile, SaveReplacesTheWholeFile) {
  TempDir dir;
  std::string path = dir / "doc.ini";
  WriteFile(path, "[a]\nk = v\n" + std::string(100000, ';') + "\n");
  auto doc = Load(path);
  WriteValue(*doc, "a", "n", "1");
  SaveDocument(*doc);
  EXPECT_EQ(ReadFile(path), "[a]\r\nk=v\r\nn=1\r\n\r\n");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"doc.ini"});
}

TEST(IniFile, FolderAndMissingFolderCannotBeCreated) {
  TempDir dir;
  for (std::string path : {dir.path(), dir / "no/such/doc.ini"}) {
    auto doc = Load(path);
    WriteValue(*doc, "a", "k", "v");
    try {
      SaveDocument(*doc);
      ADD_FAILURE() << path;
    } catch (const EFCreateError& e) {
      EXPECT_NE(e.Message().find(path), std::string_view::npos);
    }
  }
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(IniFile, ReadOnlyFileLoadsButIsNotReplaced) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  std::string path = dir / "ro.ini";
  WriteFile(path, "[a]\nk=v\n");
  ::chmod(path.c_str(), 0444);
  int status = InChild([&] {
    BecomeNobody();
    auto doc = Load(path);
    WriteValue(*doc, "a", "k", "changed");
    SaveDocument(*doc);
    return 0;
  });
  EXPECT_EQ(status, 10);  // EFCreateError
  EXPECT_EQ(ReadFile(path), "[a]\nk=v\n");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"ro.ini"});
}

TEST(IniFile, UnreadableFileRaisesOpenError) {
  TempDir dir;
  std::string path = dir / "secret.ini";
  WriteFile(path, "[a]\n");
  ::chmod(path.c_str(), 0);
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(InChild([&] { BecomeNobody(); Load(path); return 0; }), 12);
}

// The document is locked from the load until it is released: a program
// that takes the same lock waits for the repair, and the load waits a few
// seconds for another holder before it gives up.
TEST(IniFile, LockIsHeldFromTheLoadToTheRelease) {
  TempDir dir;
  std::string path = dir / "held.ini";
  WriteFile(path, "[a]\nk=v\n");
  int other = ::open(path.c_str(), O_RDONLY);
  auto doc = Load(path);
  EXPECT_NE(::flock(other, LOCK_SH | LOCK_NB), 0);
  WriteValue(*doc, "a", "k", "w");
  SaveDocument(*doc);
  EXPECT_NE(::flock(other, LOCK_SH | LOCK_NB), 0);
  doc.reset();
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  EXPECT_EQ(ReadFile(path), "[a]\r\nk=w\r\n\r\n");
}

TEST(IniFile, LoadWaitsForAnotherHolderThenGivesUp) {
  TempDir dir;
  std::string path = dir / "held.ini";
  WriteFile(path, "[a]\nk=v\n");
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Held for good: an open error, the file unchanged.
  EXPECT_THROW(Load(path), EFOpenError);
  // Let go after a moment: the load gets the file.
  pid_t holder = ::fork();
  if (holder == 0) {
    ::usleep(300000);
    std::_Exit(0);
  }
  ::close(fd);  // the child's copy holds the lock until it ends
  auto doc = Load(path);
  EXPECT_EQ(ReadValue(*doc, "a", "k", ""), "v");
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(ReadFile(path), "[a]\nk=v\n");
}

TEST(IniFile, FilesOutsideTheTextFormAreRefused) {
  TempDir dir;
  const std::string_view kCases[] = {
      std::string_view("[a]\r\nk=v\0w\r\n", 12),
      "\xEF\xBB\xBF[a]\r\nk=v\r\n",
      // These two end at their first NUL ("\xFF\xFE[" and "\xFE\xFF"): they
      // test the UTF-16 byte-order marks alone, without the NUL of the first
      // case. Leave them so.
      "\xFF\xFE[\0a\0]\0",
      "\xFE\xFF\0[\0a\0]",
  };
  for (std::string_view bytes : kCases) {
    WriteFile(dir / "odd.ini", bytes);
    EXPECT_THROW(Load(dir / "odd.ini"), EFormatError);
    EXPECT_EQ(ReadFile(dir / "odd.ini"), bytes);
  }
}

// Wherever a NUL stands in a document read in 64-byte blocks (the last
// one padded), at a block's border or not, the file is refused.
TEST(IniFile, NulAnywhereIsRefused) {
  TempDir dir;
  std::string text;
  for (int i = 0; text.size() < 160; ++i) text += "[s" + std::to_string(i) + "]\r\nk=v\r\n\r\n";
  WriteFile(dir / "doc.ini", text);
  EXPECT_EQ(SectionCount(*Load(dir / "doc.ini")), 13u);
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::string bytes = text;
    bytes[at] = '\0';
    WriteFile(dir / "doc.ini", bytes);
    EXPECT_THROW(Load(dir / "doc.ini"), EFormatError) << "NUL at " << at;
  }
}

// Also for a hard-linked file, which is written in place: the old text must
// still be there when the room runs out.
TEST(IniFile, DiskFullLeavesTheOldFile) {
  for (bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "hard-linked" : "plain");
    TempDir dir;
    std::string path = dir / "doc.ini";
    std::string old = "[a]\r\nk=v\r\n\r\n";
    WriteFile(path, old);
    if (hard_link) {
      ASSERT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0);
    }
    int status = InChild([&] {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto doc = Load(path);
      WriteValue(*doc, "a", "big", std::string(1 << 20, 'x'));
      SaveDocument(*doc);
      return 0;
    });
    EXPECT_EQ(status, 11);  // EWriteError
    EXPECT_EQ(ReadFile(path), old);
    EXPECT_EQ(dir.Entries().size(), hard_link ? 2u : 1u);
  }
}

TEST(IniFile, SymbolicLinkStaysALinkAndItsTargetIsWritten) {
  TempDir dir;
  ::mkdir((dir / "real").c_str(), 0755);
  WriteFile(dir / "real/doc.ini", "[a]\nk=v\n");
  ASSERT_EQ(::symlink("real/doc.ini", (dir / "link.ini").c_str()), 0);
  auto doc = Load(dir / "link.ini");
  SaveDocument(*doc);
  struct stat st;
  ASSERT_EQ(::lstat((dir / "link.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir / "real/doc.ini"), "[a]\r\nk=v\r\n\r\n");
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"link.ini", "real"}));
}

// A link to a name where no file is yet: the save creates the file there,
// and the link stays a link.
TEST(IniFile, DanglingSymbolicLinkStaysALinkAndItsTargetIsCreated) {
  TempDir dir;
  ::mkdir((dir / "real").c_str(), 0755);
  ASSERT_EQ(::symlink("real/doc.ini", (dir / "link.ini").c_str()), 0);
  auto doc = Load(dir / "link.ini");
  WriteValue(*doc, "a", "k", "v");
  SaveDocument(*doc);
  struct stat st;
  ASSERT_EQ(::lstat((dir / "link.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir / "real/doc.ini"), "[a]\r\nk=v\r\n\r\n");
}

TEST(IniFile, HardLinkedFileIsWrittenInPlace) {
  TempDir dir;
  WriteFile(dir / "a.ini", "[a]\nk=v\n");
  ASSERT_EQ(::link((dir / "a.ini").c_str(), (dir / "b.ini").c_str()), 0);
  SaveDocument(*Load(dir / "a.ini"));
  EXPECT_EQ(ReadFile(dir / "b.ini"), "[a]\r\nk=v\r\n\r\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "a.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
}

// The new file takes the old one's mode and, where the saver may give it
// away, its owner and group: another user's, or the saver's own user with
// another group than the one a new file gets.
TEST(IniFile, PermissionBitsAndOwnerSurviveTheSave) {
  const bool root = ::geteuid() == 0;
  const struct {
    uid_t uid;
    gid_t gid;
  } kOwners[] = {{65534, 65534}, {::geteuid(), 65534}};
  for (const auto& owner : kOwners) {
    SCOPED_TRACE(owner.uid);
    TempDir dir;
    std::string path = dir / "doc.ini";
    WriteFile(path, "[a]\n");
    ::chmod(path.c_str(), 0640);
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), owner.uid, owner.gid), 0);
    }
    SaveDocument(*Load(path));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (!root) GTEST_SKIP() << "the owner is checked only when run as root";
    EXPECT_EQ(st.st_uid, owner.uid);
    EXPECT_EQ(st.st_gid, owner.gid);
  }
}

TEST(IniFile, RelativePathIsRelativeToTheCurrentFolder) {
  TempDir dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  WriteFile("rel.ini", "[a]\n");
  SaveDocument(*Load("rel.ini"));
  EXPECT_EQ(ReadFile("rel.ini"), "[a]\r\n\r\n");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"rel.ini"});
  ASSERT_EQ(::chdir(old), 0);
}

// ---- The file read in place ----

// Text of the saved form, made from a copy that is neither linked nor held.
std::string SavedForm(const TempDir& dir, const std::string& text) {
  std::string path = dir / "reference.ini";
  WriteFile(path, text);
  SaveDocument(*Load(path));
  std::string saved = ReadFile(path);
  std::remove(path.c_str());
  return saved;
}

// A save into the file it read (several hard links, a folder that refuses
// new files) must not read bytes it has already overwritten; the saved text
// is longer than the file (every LF gains a CR), so any overlap would show.
TEST(IniFile, SaveIntoTheFileItselfReadsOnlyTheOldBytes) {
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) text += "[s" + std::to_string(i) + "]\nkey=" + std::to_string(i) + "\n";
  for (bool hard_link : {true, false}) {
    SCOPED_TRACE(hard_link ? "hard-linked" : "folder refusing new files");
    TempDir dir;
    const std::string expected = SavedForm(dir, text);
    ASSERT_GT(expected.size(), text.size());
    const std::string path = dir / "doc.ini";
    WriteFile(path, text);
    int status = 0;
    if (hard_link) {
      ASSERT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0);
      SaveDocument(*Load(path));
    } else {
      ::chmod(path.c_str(), 0666);
      ::chmod(dir.path().c_str(), 0555);
      status = InChild([&] { BecomeNobody(); SaveDocument(*Load(path)); return 0; });
      ::chmod(dir.path().c_str(), 0755);
    }
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(ReadFile(path) == expected);
  }
}

// The load takes the file's bytes once: another program that cuts the file
// short, grows it or rewrites it afterwards changes nothing the document
// sees; the check of the bytes and the save report the change and leave
// the other program's bytes.
TEST(IniFile, LoadedBytesAreASnapshotOfTheFile) {
  std::string text;
  for (int i = 0; text.size() < (3 << 20); ++i) text += "[s" + std::to_string(i) + "]\nkey=value\n";
  const std::string other(text.size(), 'x');
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> changes = {
      {"cut short", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 4096), 0); }},
      {"grown", [](const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(::write(fd, "[more]\n", 7), 7);
         ::close(fd);
       }},
      {"rewritten at the same size", [&](const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
         ::close(fd);
       }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    TempDir dir;
    const std::string path = dir / "doc.ini";
    WriteFile(path, text);
    auto file = OpenDocumentFile(path);
    ASSERT_NE(file, nullptr);
    EXPECT_NO_THROW(file->CheckBytes());
    const char* before = file->Bytes().data();
    change(path);
    const std::string after = ReadFile(path);
    std::string_view bytes = file->Bytes();
    EXPECT_EQ(bytes.data(), before);
    EXPECT_TRUE(bytes == text);
    EXPECT_THROW(file->CheckBytes(), EFChangedError);
    EXPECT_THROW(WriteDocumentFile(path, file.get(), [&](TByteSink& sink) { sink.Write(bytes.data(), bytes.size()); }),
                 EFChangedError);
    file.reset();
    EXPECT_TRUE(ReadFile(path) == after);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"doc.ini"});
  }
}

// Nothing of the loaded file stays mapped into the process, and no handler
// for bus errors is left behind: the document lives in memory of its own.
TEST(IniFile, LoadedDocumentMapsNoFile) {
  TempDir dir;
  const std::string path = dir / "doc.ini";
  std::string text;
  for (int i = 0; text.size() < (5 << 20); ++i) text += "[s" + std::to_string(i) + "]\nkey=value\n";
  WriteFile(path, text);
  // The sanitizers install a handler of their own: compare with it.
  struct sigaction before, bus;
  ASSERT_EQ(::sigaction(SIGBUS, nullptr, &before), 0);
  auto doc = Load(path);
  EXPECT_EQ(ReadFile("/proc/self/maps").find(path), std::string::npos);
  ASSERT_EQ(::sigaction(SIGBUS, nullptr, &bus), 0);
  EXPECT_EQ(bus.sa_handler, before.sa_handler);
  EXPECT_EQ(bus.sa_flags, before.sa_flags);
  EXPECT_TRUE(DocumentText(*doc) == DocumentText(*test::Parse(text)));
}

// Large documents repaired from a file, saved as a new file and into the
// document itself (a hard link): links in the written form are kept where
// the load read them beside long runs of dropped ones.
TEST(IniFile, LargeRepairsInEveryFormAndRoad) {
  constexpr int kNoData = 1 << 30;  // one data section only, after the first link
  const struct {
    const char* name;
    bool written_form;
    std::int32_t run;
    int data_every;
    bool hard_link;
    std::size_t long_point = 0;
  } kCases[] = {
      {"written form, runs", true, 20000, kNoData, false},
      {"written form, runs, in place", true, 20000, kNoData, true},
      {"written form, every third, data between", true, 0, 10, false},
      {"other form, runs, in place", false, 20000, kNoData, true},
      // Each link is copied and its section dropped: the copy's long Point
      // value is where the load read it, amid dropped sections' bytes.
      {"other form, runs, long Point values", false, 20000, kNoData, false, std::size_t{3} << 20},
  };
  for (const auto& c : kCases) {
    TempDir dir;
    const std::string path = dir / "doc.ini";
    test::TBigDocument big;
    big.links = 120000;
    big.written_form = c.written_form;
    big.run = c.run;
    big.data_every = c.data_every;
    big.data_lines = 2;
    big.long_point = c.long_point;
    big.WriteInput(path);
    if (c.hard_link) {
      ASSERT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0);
    }
    RepairLinks(path, test::Sjis());
    EXPECT_TRUE(big.FileIsRepaired(path)) << c.name;
  }
}

// Small documents repaired from a file, whose bytes the moved and rewritten
// sections point into: the file then holds what the stepwise repair makes
// of the same bytes in memory, on both roads of the save.
TEST(IniFile, RepairsFromAFileAreTheStepwiseRepair) {
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"the first section a link", "[Link0]\r\nOrigin=1\r\nFinal=1\r\n\r\n[RerederurIvad]\r\nLinks=1\r\n\r\n"},
      {"a link held twice, both set",
       "[RerederurIvad]\r\nLinks=2\r\n\r\n[Link0]\r\nMain=1\r\nOrigin=1\r\nFinal=1\r\nPoint=a\r\n\r\n"
       "[Link1]\r\nMain=0\r\nOrigin=2\r\nFinal=2\r\nPoint=\r\n\r\n[link0]\r\nMain=2\r\nOrigin=3\r\nFinal=3\r\nPoint=b\r\n\r\n"},
      {"a link held twice, the last unset",
       "[RerederurIvad]\r\nLinks=2\r\n\r\n[Link1]\r\nMain=1\r\nOrigin=1\r\nFinal=1\r\nPoint=a\r\n\r\n"
       "[Link0]\r\nOrigin=4\r\nFinal=4\r\n\r\n[LINK1]\r\nOrigin=-1\r\nFinal=3\r\n\r\n"},
      {"written and other forms side by side",
       " [ Link1 ]\nOrigin = 5\nFinal=0x10\nPoint = far  \n[Link0]\r\nMain=0\r\nOrigin=1\r\nFinal=2\r\nPoint=p\r\n\r\n"
       "[Link2]\r\nMain=0\r\nOrigin=-1\r\nFinal=2\r\nPoint=q\r\n\r\n[RerederurIvad]\r\nLinks=3\r\n"},
  };
  for (const auto& c : kCases) {
    for (const bool hard_link : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (hard_link ? ", in place" : ", replaced"));
      TempDir dir;
      const std::string path = dir / "doc.ini";
      WriteFile(path, c.text);
      if (hard_link) {
        ASSERT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0);
      }
      RepairLinks(path, test::Sjis());
      auto want = test::Parse(c.text);
      RepairDocumentStepwise(*want);
      EXPECT_EQ(ReadFile(path), DocumentText(*want));
    }
  }
}

TEST(IniFile, WriteHeardByTheDocumentWrittenToAmongOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempDir dir;
  const std::string where = dir / "ram";
  ASSERT_EQ(::mkdir(where.c_str(), 0755), 0);
  if (::mount("linkfix-test", where.c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount a ramfs here";
  struct TUnmount {
    std::string where;
    ~TUnmount() { ::umount2(where.c_str(), MNT_DETACH); }
  } unmount{where};
  const std::string text = "[s]\r\nk=v\r\n\r\n", other = "[s]\r\nk=w\r\n\r\n";
  auto stamp = [](const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return std::make_pair(st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000LL,
                          st.st_ctim.tv_nsec + st.st_ctim.tv_sec * 1000000000LL);
  };
  auto save = [&](const std::string& path, const TDocumentFile* file) {
    WriteDocumentFile(path, file, [&](TByteSink& sink) { sink.Write(text.data(), text.size()); });
  };
  // Rewrites the file at the same size; false where the clock ticked
  // meanwhile, so that the times tell (the caller tries again).
  auto rewrite_unseen = [&](const std::string& path) {
    const auto before = stamp(path);
    const int fd = ::open(path.c_str(), O_WRONLY);
    EXPECT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
    ::close(fd);
    return stamp(path) == before;
  };
  const std::string a = where + "/a.ini", b = where + "/b.ini", c = where + "/c.ini";
  // A document loaded alone, the watch's first entry, hears it as well.
  bool lone = false;
  for (int attempt = 0; attempt < 100 && !lone; ++attempt) {
    WriteFile(a, text);
    auto file = OpenDocumentFile(a);
    if (!rewrite_unseen(a)) continue;
    EXPECT_THROW(file->CheckBytes(), EFChangedError);
    EXPECT_THROW(save(a, file.get()), EFChangedError);
    lone = true;
  }
  EXPECT_TRUE(lone) << "every rewrite changed a time the check compares";
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (const std::string& path : {a, b, c}) WriteFile(path, text);
    auto file_a = OpenDocumentFile(a), file_b = OpenDocumentFile(b), file_c = OpenDocumentFile(c);
    if (!rewrite_unseen(b)) continue;
    EXPECT_NO_THROW(file_a->CheckBytes());
    EXPECT_NO_THROW(file_c->CheckBytes());
    EXPECT_THROW(file_b->CheckBytes(), EFChangedError);
    EXPECT_NO_THROW(save(a, file_a.get()));
    EXPECT_THROW(save(b, file_b.get()), EFChangedError);
    file_b.reset();
    EXPECT_EQ(ReadFile(b), other);
    // A document loaded later is told nothing of writes before its load.
    file_b = OpenDocumentFile(b);
    EXPECT_NO_THROW(file_b->CheckBytes());
    EXPECT_NO_THROW(save(b, file_b.get()));
    return;
  }
  FAIL() << "every rewrite changed a time the check compares";
}

// Between the load and the save another program changes the file: the save
// notices and leaves the other program's work.
TEST(IniFile, FileChangedAfterTheLoadIsNotOverwritten) {
  const std::string old = "[a]\r\nk=v\r\n\r\n";
  const struct {
    const char* name;
    std::function<void(const TempDir&)> change;
    const char* left;  // the document's bytes afterwards; nullptr: no file
  } kCases[] = {
      {"rewritten, same size", [](const TempDir& d) { WriteFile(d / "doc.ini", "[b]\r\nk=w\r\n\r\n"); },
       "[b]\r\nk=w\r\n\r\n"},
      {"appended to", [](const TempDir& d) { std::ofstream(d / "doc.ini", std::ios::app) << "x=1\r\n"; },
       "[a]\r\nk=v\r\n\r\nx=1\r\n"},
      {"cut short", [](const TempDir& d) { ASSERT_EQ(::truncate((d / "doc.ini").c_str(), 3), 0); }, "[a]"},
      {"replaced by another file",
       [](const TempDir& d) {
         WriteFile(d / "new", "[n]\r\n");
         ASSERT_EQ(::rename((d / "new").c_str(), (d / "doc.ini").c_str()), 0);
       },
       "[n]\r\n"},
      {"permission bits changed", [](const TempDir& d) { ::chmod((d / "doc.ini").c_str(), 0600); }, nullptr},
      {"removed", [](const TempDir& d) { std::remove((d / "doc.ini").c_str()); }, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "doc.ini";
    WriteFile(path, old);
    auto doc = Load(path);
    WriteValue(*doc, "a", "k", "repaired");
    // Past the file system's clock step, so that a change shows in the times.
    ::usleep(20000);
    c.change(dir);
    EXPECT_THROW(SaveDocument(*doc), EFChangedError);
    doc.reset();
    if (c.left != nullptr) {
      EXPECT_EQ(ReadFile(path), c.left);
    } else if (std::string(c.name) == "removed") {
      EXPECT_TRUE(dir.Entries().empty());
    } else {
      EXPECT_EQ(ReadFile(path), old);
    }
    EXPECT_LE(dir.Entries().size(), 1u);
  }
}

// Only the file systems known to overwrite a file's blocks where they lie
// take a reservation as proof of room; everything else, whatever it passes
// the write to, counts as copy-on-write.
TEST(IniFile, FileSystemKindsThatKeepBlocks) {
  const struct {
    const char* name;
    std::uint32_t magic;
    TFileSystemKind kind;
  } kCases[] = {
      {"ext2/3/4", 0xEF53, TFileSystemKind::kKeepsBlocks},
      {"tmpfs", 0x01021994, TFileSystemKind::kKeepsBlocks},
      {"ramfs", 0x858458F6, TFileSystemKind::kKeepsBlocks},
      {"btrfs", 0x9123683E, TFileSystemKind::kCopyOnWrite},
      {"XFS", 0x58465342, TFileSystemKind::kCopyOnWrite},
      {"ZFS", 0x2FC12FC1, TFileSystemKind::kCopyOnWrite},
      {"bcachefs", 0xCA451A4E, TFileSystemKind::kCopyOnWrite},
      {"overlay", 0x794C7630, TFileSystemKind::kCopyOnWrite},
      {"FUSE", 0x65735546, TFileSystemKind::kCopyOnWrite},
      {"NFS", 0x6969, TFileSystemKind::kCopyOnWrite},
      {"CIFS", 0xFF534D42, TFileSystemKind::kCopyOnWrite},
      {"SMB2", 0xFE534D42, TFileSystemKind::kCopyOnWrite},
      {"ecryptfs", 0xF15F, TFileSystemKind::kCopyOnWrite},
      {"f2fs", 0xF2F52010, TFileSystemKind::kCopyOnWrite},
      {"unknown", 0x12345678, TFileSystemKind::kCopyOnWrite},
      {"zero", 0, TFileSystemKind::kCopyOnWrite},
  };
  for (const auto& c : kCases) EXPECT_EQ(posix::FileSystemKindOf(c.magic), c.kind) << c.name;
}

// A document that found no file must not overwrite one made since.
TEST(IniFile, FileCreatedAfterTheLoadIsNotOverwritten) {
  TempDir dir;
  auto doc = Load(dir / "doc.ini");
  WriteValue(*doc, "a", "k", "v");
  WriteFile(dir / "doc.ini", "[theirs]\r\n");
  EXPECT_THROW(SaveDocument(*doc), EFChangedError);
  EXPECT_EQ(ReadFile(dir / "doc.ini"), "[theirs]\r\n");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"doc.ini"});
}

// Root's writes are not stopped by the permission bits: a 0444 document is
// repaired, and keeps its bits.
TEST(IniFile, RootRepairsAReadOnlyFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  std::string path = dir / "ro.ini";
  WriteFile(path, "[a]\nk=v\n");
  ::chmod(path.c_str(), 0444);
  auto doc = Load(path);
  WriteValue(*doc, "a", "k", "changed");
  SaveDocument(*doc);
  EXPECT_EQ(ReadFile(path), "[a]\r\nk=changed\r\n\r\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// A link that names no path, as /proc/self/fd/N of a memory file or of a
// file removed while open: the system follows it, the load reads the file
// and the save writes into it.
TEST(IniFile, FileReachedOnlyByTheSystemIsReadAndWrittenInPlace) {
  // Such a file has no folder of its own for the journal: it goes to the
  // user's private folder, here one of the test's, and is gone after.
  TempDir state;
  const char* const had = ::getenv("XDG_STATE_HOME");
  const std::string old_state = had != nullptr ? had : "";
  ASSERT_EQ(::setenv("XDG_STATE_HOME", state.path().c_str(), 1), 0);
  struct TPutBack {
    bool had;
    const std::string& old;
    ~TPutBack() { had ? ::setenv("XDG_STATE_HOME", old.c_str(), 1) : ::unsetenv("XDG_STATE_HOME"); }
  } put_back{had != nullptr, old_state};
  for (const bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "a memory file" : "a removed file");
    TempDir dir;
    int fd = -1;
    if (memory) {
      fd = ::memfd_create("linkfix-test.ini", 0);
    } else {
      fd = ::open((dir / "gone.ini").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ::unlink((dir / "gone.ini").c_str());
    }
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "[a]\nk=v\n", 8), 8);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    auto doc = Load(path);
    EXPECT_EQ(ReadValue(*doc, "a", "k", ""), "v");
    WriteValue(*doc, "a", "k", "w");
    SaveDocument(*doc);
    doc.reset();
    char buf[64];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "[a]\r\nk=w\r\n\r\n");
    ::close(fd);
    EXPECT_TRUE(dir.Entries().empty());
    const auto journals = state / "linkfix";
    EXPECT_TRUE(!std::filesystem::exists(journals) || std::filesystem::is_empty(journals));
  }
}

// The same at the file edge, with a producer that reads the loaded bytes as
// it writes, in small pieces, twice as much as it reads: were they the file
// itself, written into in place, it would read its own output.
TEST(IniFile, ProducerReadingTheFileSeesOnlyItsOldBytes) {
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) text += "line " + std::to_string(i) + "\n";
  std::string doubled;
  for (char c : text) doubled += {c, c};
  auto produce = [](std::string_view from) {
    return [from](TByteSink& sink) {
      for (char c : from) {
        char two[2] = {c, c};
        sink.Write(two, 2);
      }
    };
  };
  for (bool hard_link : {true, false}) {
    SCOPED_TRACE(hard_link ? "hard-linked" : "folder refusing new files");
    TempDir dir;
    const std::string path = dir / "doc.ini";
    WriteFile(path, text);
    if (hard_link) {
      ASSERT_EQ(::link(path.c_str(), (dir / "other.ini").c_str()), 0);
      auto file = OpenDocumentFile(path);
      WriteDocumentFile(path, file.get(), produce(file->Bytes()));
    } else {
      ::chmod(path.c_str(), 0666);
      ::chmod(dir.path().c_str(), 0555);
      EXPECT_EQ(InChild([&] {
                  BecomeNobody();
                  auto file = OpenDocumentFile(path);
                  WriteDocumentFile(path, file.get(), produce(file->Bytes()));
                  return 0;
                }),
                0);
      ::chmod(dir.path().c_str(), 0755);
    }
    EXPECT_TRUE(ReadFile(path) == doubled);
  }
}

// The loaded bytes are read to their last byte and not one past it: a
// document whose last byte is the last of a page, with no page after it,
// its last section ending at every offset of a block from where its lines
// begin, is read, looked up and saved as the plain model says.
TEST(IniFile, LoadedBytesAreReadToTheirLastByteOnly) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  char* const area = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(::mprotect(area + page, page, PROT_NONE), 0);
  for (std::size_t n = 0; n < 130; ++n) {
    for (std::string_view tail : {"", "\r\n", " = v", "\n ;c", "\r\n [z"}) {
      const std::string text = "[a]\nk = 1\n[b]\r\n" + std::string(n, 'x') + "=" + std::string(tail);
      char* const at = area + page - text.size();
      std::memcpy(at, text.data(), text.size());
      TIniDocument doc("", test::Sjis());
      ASSERT_TRUE(doc.Parse(std::string_view(at, text.size()), false)) << n;
      ASSERT_EQ(test::ShapeOf(doc), test::ModelLoad(text)) << n;
      ASSERT_EQ(DocumentText(doc), test::ModelSaved(text)) << n;
      EXPECT_EQ(FindValue(doc, FindSection(doc, "b"), std::string(n, 'x')).has_value(), true) << n;
    }
  }
  ::munmap(area, 2 * page);
}

}  // namespace
}  // namespace linkfix
