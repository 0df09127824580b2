// The whole program run on files: exit status, messages, file bytes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fcntl.h>

#include "test_util.h"

namespace linkfix {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

struct TRun {
  int status = -1;
  std::string out, err;
};

std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}

// Runs linkfix in `cwd` with the given arguments and no display, optionally
// as an ordinary user and with its address space limited; `locale` holds the
// environment's locale variables.
TRun RunLinkfix(const std::vector<std::string>& args, const std::string& cwd, bool as_nobody = false,
                const std::vector<std::string>& locale = {"LANG=ja_JP.UTF-8"},
                rlim_t address_space = RLIM_INFINITY) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    if (::chdir(cwd.c_str()) != 0) std::_Exit(97);
    if (as_nobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(98);
    struct rlimit limit = {address_space, address_space};
    if (address_space != RLIM_INFINITY && ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(95);
    std::vector<char*> argv{const_cast<char*>(LINKFIX_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& var : locale) env.push_back(const_cast<char*>(var.c_str()));
    env.push_back(const_cast<char*>("PATH=/usr/bin:/bin"));
    env.push_back(nullptr);
    ::execve(LINKFIX_EXE, argv.data(), env.data());
    std::_Exit(96);
  }
  ::close(out[1]);
  ::close(err[1]);
  TRun r;
  r.out = Drain(out[0]);
  r.err = Drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

const std::string kInstruction = "修正するファイルをEXEファイルのアイコンにドロップしてください\n";
// The same, in Shift-JIS bytes, for a Shift-JIS terminal.
const std::string kInstructionSjis =
    "\x8F\x43\x90\xB3\x82\xB7\x82\xE9\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0" "EXE"
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xCC\x83\x41\x83\x43\x83\x52\x83\x93\x82\xC9"
    "\x83\x68\x83\x8D\x83\x62\x83\x76\x82\xB5\x82\xC4\x82\xAD\x82\xBE\x82\xB3\x82\xA2\n";
const std::string kCompletion = "修正が終わりました\n";
const std::string kFailureTitle = "アプリケーション エラー\n";

// The terminal's character set comes from LC_ALL before LANG.
TEST(Program, WithoutAnArgumentAsksForAFileAndTouchesNothing) {
  TempDir dir;
  const struct { const char* name; std::vector<std::string> locale; std::string out; } kLocales[] = {
      {"UTF-8", {"LANG=ja_JP.UTF-8"}, kInstruction},
      {"LC_ALL Shift-JIS over LANG UTF-8", {"LANG=ja_JP.UTF-8", "LC_ALL=ja_JP.SJIS"}, kInstructionSjis},
  };
  for (const auto& c : kLocales) {
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
      TRun r = RunLinkfix(args, dir.path(), false, c.locale);
      EXPECT_EQ(r.status, 0) << c.name;
      EXPECT_EQ(r.out, c.out) << c.name;
      EXPECT_EQ(r.err, "") << c.name;
    }
  }
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(Program, RepairsTheFirstArgumentOnly) {
  TempDir dir;
  WriteFile(dir / "a.ini", test::Fixture("damaged.ini"));
  WriteFile(dir / "b.ini", test::Fixture("damaged.ini"));
  TRun r = RunLinkfix({"a.ini", "b.ini"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kCompletion);
  EXPECT_EQ(ReadFile(dir / "a.ini"), test::Fixture("damaged.repaired.ini"));
  EXPECT_EQ(ReadFile(dir / "b.ini"), test::Fixture("damaged.ini"));
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.ini", "b.ini"}));
}

TEST(Program, PathNamingNoFileGivesTheEmptyTable) {
  TempDir dir;
  TRun r = RunLinkfix({dir / "new.ini"}, "/");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kCompletion);
  EXPECT_EQ(ReadFile(dir / "new.ini"), "[RerederurIvad]\r\nLinks=0\r\n\r\n");
}

TEST(Program, FailuresEndWithStatusOneAndTheFileUnchanged) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  ::mkdir((dir / "folder.ini").c_str(), 0755);
  WriteFile(dir / "ro.ini", "[RerederurIvad]\nLinks=1\n");
  ::chmod((dir / "ro.ini").c_str(), 0444);
  WriteFile(dir / "utf16.ini", std::string_view("\xFF\xFE[\0", 4));

  const struct { std::string arg; bool nobody; std::string kind; std::string message; } kCases[] = {
      {"folder.ini", false, "EFCreateError", "ファイル folder.ini を作成できません."},
      {"ro.ini", true, "EFCreateError", "ファイル ro.ini を作成できません."},
      {"utf16.ini", false, "EFormatError", "ファイル utf16.ini の形式が正しくありません."},
  };
  for (const auto& c : kCases) {
    TRun r = RunLinkfix({c.arg}, dir.path(), c.nobody);
    EXPECT_EQ(r.status, 1) << c.arg;
    EXPECT_EQ(r.out, "") << c.arg;
    EXPECT_EQ(r.err.rfind(kFailureTitle + c.kind + " がモジュール linkfix の ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("で発生しました。\r\n" + c.message + "\r\n"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFile(dir / "ro.ini"), "[RerederurIvad]\nLinks=1\n");
  EXPECT_EQ(ReadFile(dir / "utf16.ini"), std::string("\xFF\xFE[\0", 4));
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"folder.ini", "ro.ini", "utf16.ini"}));
}

TEST(Program, RunningOutOfMemoryIsReportedWithStatusOne) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer ends the process itself when an allocation fails";
#endif
  // A sparse document far larger than the address space the run may use:
  // the load cannot allocate room for it.
  TempDir dir;
  const off_t huge = off_t{64} << 30;
  WriteFile(dir / "huge.ini", "");
  if (::truncate((dir / "huge.ini").c_str(), huge) != 0) GTEST_SKIP() << "no sparse files here";
  TRun r = RunLinkfix({"huge.ini"}, dir.path(), false, {"LANG=ja_JP.UTF-8"}, rlim_t{2} << 30);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(kFailureTitle + "EOutOfMemory がモジュール linkfix の ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("で発生しました。\r\nメモリが足りません.\r\n"), std::string::npos) << r.err;
  struct stat st;
  ASSERT_EQ(::stat((dir / "huge.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, huge);
}

}  // namespace
}  // namespace linkfix
