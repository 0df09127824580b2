// Loading from and saving to files: the existence rule, the errors, and the
// save that leaves either the old file or the new one.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>

#include "test_util.h"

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

TEST(IniFile, FileHeldForWritingCannotBeLoadedOrSaved) {
  TempDir dir;
  std::string path = dir / "held.ini";
  WriteFile(path, "[a]\nk=v\n");
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_THROW(Load(path), EFOpenError);
  ::flock(fd, LOCK_UN);
  auto doc = Load(path);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);  // another reader
  EXPECT_THROW(SaveDocument(*doc), EFCreateError);
  ::close(fd);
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
// away, its owner.
TEST(IniFile, PermissionBitsAndOwnerSurviveTheSave) {
  TempDir dir;
  std::string path = dir / "doc.ini";
  WriteFile(path, "[a]\n");
  ::chmod(path.c_str(), 0640);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  SaveDocument(*Load(path));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (!root) GTEST_SKIP() << "the owner is checked only when run as root";
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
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

}  // namespace
}  // namespace linkfix
