// The whole program run on files: exit status, what reaches the terminal,
// file bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <locale.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>

#include <map>
#include <regex>

#include "app/messages.h"
#include "linkfix_version.h"
#include "run_util.h"
#include "test_util.h"
#include "text_util.h"

// The runs name only the options they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace linkfix {
namespace {

using test::ReadFile;
using test::RunLinkfix;
using test::TempDir;
using test::TRun;
using test::WriteFile;

const std::string kInstruction = "修正するファイルをEXEファイルのアイコンにドロップしてください\n";
// The same, in Shift-JIS bytes, for a Shift-JIS terminal.
const std::string kInstructionSjis =
    "\x8F\x43\x90\xB3\x82\xB7\x82\xE9\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0" "EXE"
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xCC\x83\x41\x83\x43\x83\x52\x83\x93\x82\xC9"
    "\x83\x68\x83\x8D\x83\x62\x83\x76\x82\xB5\x82\xC4\x82\xAD\x82\xBE\x82\xB3\x82\xA2\n";
const std::string kCompletion = "修正が終わりました\n";
// The closing notice of a run of several documents.
std::string Closing(int repaired, int failed) {
  return (repaired > 0 ? "修正が終わりました\n" : "") + std::string("文書 ") + std::to_string(repaired + failed) +
         " 件のうち、" + std::to_string(repaired) + " 件を修正し、" + std::to_string(failed) + " 件は失敗しました。\n";
}
const std::string kFailureTitle = "アプリケーション エラー\n";
const std::string kEmptyTable = "[RerederurIvad]\r\nLinks=0\r\n\r\n";
// The system's reasons in the C library's own words, whichever locales the
// machine has (LC_ALL, where a case sets it, comes first).
const std::string kEnglishReasons = "LC_MESSAGES=C.UTF-8";

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) ADD_FAILURE() << "no " << from;
  else text.replace(at, from.size(), to);
  return text;
}

// The report with its place of failure, which changes with every build,
// written as XXXXXXXX.
std::string WithoutPlace(const std::string& report) {
  return std::regex_replace(report, std::regex("[0-9A-F]{8}"), "XXXXXXXX");
}

// The terminal's character set comes from LC_ALL before LANG.
TEST(Program, WithoutAnArgumentAsksForAFileAndTouchesNothing) {
  TempDir dir;
  // LANG is ja_JP.UTF-8 in every run; LC_ALL comes before it.
  const struct { const char* name; std::vector<std::string> env; std::string out; } kLocales[] = {
      {"UTF-8", {}, kInstruction},
      {"LC_ALL Shift-JIS over LANG UTF-8", {"LC_ALL=ja_JP.SJIS"}, kInstructionSjis},
  };
  for (const auto& c : kLocales) {
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
      TRun r = RunLinkfix(args, {.cwd = dir.path(), .env = c.env});
      EXPECT_EQ(r.status, 0) << c.name;
      EXPECT_EQ(r.out, c.out) << c.name;
      EXPECT_EQ(r.err, "") << c.name;
    }
  }
  EXPECT_TRUE(dir.Entries().empty());
}

// What a file is, to show that a run left it alone: bytes, identity, size
// and the modification and change times.
struct TFileState {
  std::string bytes;
  ino_t inode = 0;
  off_t size = -1;
  timespec mtime{}, ctime{};
  bool operator==(const TFileState& o) const {
    return bytes == o.bytes && inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};
TFileState StateOf(const std::string& path) {
  TFileState s;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return s;
  s = {S_ISREG(st.st_mode) ? ReadFile(path) : "", st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return s;
}

// Several documents: each repaired as a run of its own would repair it; a
// failure is reported and the rest still repaired; one notice at the end.
TEST(Program, SeveralDocuments) {
  const std::string damaged = test::Fixture("damaged.ini");
  const std::string repaired = test::Fixture("damaged.repaired.ini");
  const std::string loop_report =
      kFailureTitle + "EFOpenError がモジュール linkfix の XXXXXXXX で発生しました。\nファイル loop.ini は開けません.\n" +
      "linkfix: loop.ini: Too many levels of symbolic links\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
    std::vector<std::string> repaired;  // the documents repaired; the others are as they were
  } kCases[] = {
      {"three documents", {"a.ini", "b.ini", "c.ini"}, 0, Closing(3, 0), "", {"a.ini", "b.ini", "c.ini"}},
      {"the middle one unreadable", {"a.ini", "loop.ini", "c.ini"}, 1, Closing(2, 1), loop_report, {"a.ini", "c.ini"}},
      {"the first one unreadable", {"loop.ini", "a.ini"}, 1, Closing(1, 1), loop_report, {"a.ini"}},
      {"each one fails", {"loop.ini", "utf16.ini"}, 1, Closing(0, 2),
       loop_report + kFailureTitle +
           "EFormatError がモジュール linkfix の XXXXXXXX で発生しました。\nファイル utf16.ini の形式が正しくありません.\n",
       {}},
      {"a name that is no file yet", {"a.ini", "new.ini"}, 0, Closing(2, 0), "", {"a.ini", "new.ini"}},
      {"the same one twice", {"a.ini", "a.ini"}, 0, Closing(2, 0), "", {"a.ini"}},
      // One document, however named, ends as it always did.
      {"empty arguments name nothing", {"", "a.ini", ""}, 0, kCompletion, "", {"a.ini"}},
      {"one that fails", {"", "loop.ini"}, 1, "", loop_report, {}},
      {"options among the documents", {"a.ini", "--", "-odd.ini"}, 0, Closing(2, 0), "", {"a.ini", "-odd.ini"}},
      {"a document named --check", {"--", "--check"}, 0, kCompletion, "", {"--check"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* name : {"a.ini", "b.ini", "c.ini", "-odd.ini", "--check"}) WriteFile(dir / name, damaged);
    WriteFile(dir / "utf16.ini", std::string_view("\xFF\xFE[\0", 4));
    ASSERT_EQ(::symlink("loop.ini", (dir / "loop.ini").c_str()), 0);
    std::vector<std::string> names = dir.Entries();
    std::map<std::string, TFileState> before;
    for (const auto& name : names) before[name] = StateOf(dir / name);

    TRun r = RunLinkfix(c.args, {.cwd = dir.path(), .env = {kEnglishReasons}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(WithoutPlace(r.err), c.err);
    for (const auto& name : c.repaired) {
      EXPECT_EQ(ReadFile(dir / name), name == "new.ini" ? kEmptyTable : repaired) << name;
      if (name == "new.ini") names.push_back(name);
    }
    for (const auto& [name, state] : before) {
      bool left_alone = std::find(c.repaired.begin(), c.repaired.end(), name) == c.repaired.end();
      EXPECT_TRUE(!left_alone || StateOf(dir / name) == state) << name << " changed";
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(dir.Entries(), names);
  }
}

// The check reads each document, repairs it in memory, writes nothing and
// says in one line what the repair would do.
TEST(Program, CheckChangesNothing) {
  const std::string clean = test::Fixture("damaged.repaired.ini");
  const std::string clean_line = "clean.ini: 修正の必要はありません。\n";
  const std::string damaged_line =
      "damaged.ini: 修正でリンク 2 件を除き、3 件を残します。リンク数を 3 にします。テキストの形式が変わります。\n";
  const std::string missing_line = "ファイル missing.ini がありません.\n";
  const std::string loop_lines = "ファイル loop.ini は開けません.\nlinkfix: loop.ini: Too many levels of symbolic links\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string locale;
    int status;
    std::string out, err;
  } kCases[] = {
      {"clean", {"--check", "clean.ini"}, "", 0, clean_line, ""},
      {"damaged", {"--check", "damaged.ini"}, "", 1, damaged_line, ""},
      {"missing", {"--check", "missing.ini"}, "", 2, "", missing_line},
      {"all three, -n", {"-n", "clean.ini", "damaged.ini", "missing.ini"}, "", 2, clean_line + damaged_line,
       missing_line},
      {"clean and damaged", {"damaged.ini", "clean.ini", "--check"}, "", 1, damaged_line + clean_line, ""},
      {"only the count", {"-n", "count.ini"}, "", 1, "count.ini: 修正でリンク 0 件を除き、3 件を残します。リンク数を 3 にします。\n", ""},
      {"only the text form", {"-n", "lf.ini"}, "", 1, "lf.ini: 修正でリンク 0 件を除き、3 件を残します。テキストの形式が変わります。\n", ""},
      {"only how the links are written", {"-n", "hex.ini"}, "", 1,
       "hex.ini: 修正でリンク 0 件を除き、3 件を残します。リンク表の書き方が変わります。\n", ""},
      {"unreadable", {"-n", "loop.ini", "clean.ini"}, "", 2, clean_line, loop_lines},
      // A document that would change, after one that could not be read,
      // leaves the status at 2.
      {"missing, then damaged", {"-n", "missing.ini", "damaged.ini"}, "", 2, damaged_line, missing_line},
      {"unreadable, then damaged", {"-n", "loop.ini", "damaged.ini"}, "", 2, damaged_line, loop_lines},
      {"no text", {"-n", "utf16.ini"}, "", 2, "", "ファイル utf16.ini の形式が正しくありません.\n"},
      // A folder is not "no file": it cannot be read as a document, and the
      // system says what it is.
      {"a folder", {"-n", "folder"}, "", 2, "", "ファイル folder は開けません.\nlinkfix: folder: Is a directory\n"},
      {"a folder, in ASCII", {"-n", "folder"}, "en_US.ISO-8859-1", 2, "",
       "Fairu folder wa akemasen.\nlinkfix: folder: Is a directory\n"},
      // A file where the path wants a folder: nothing is there either.
      {"a path under a file", {"-n", "clean.ini/doc.ini"}, "", 2, "", "ファイル clean.ini/doc.ini がありません.\n"},
      {"a FIFO cannot be read as a document", {"-n", "fifo.ini"}, "", 2, "", "ファイル fifo.ini は開けません.\n"},
      {"a document named --check", {"--check", "--", "--check"}, "", 0, "--check: 修正の必要はありません。\n", ""},
      {"a path with control bytes", {"-n", "a\x1b[2J.ini"}, "", 2, "", "ファイル a\\033[2J.ini がありません.\n"},
      {"in ASCII", {"-n", "clean.ini", "damaged.ini", "missing.ini"}, "en_US.ISO-8859-1", 2,
       "clean.ini: Shusei no hitsuyo wa arimasen.\n"
       "damaged.ini: Shusei de rinku 2 ken o nozoki, 3 ken o nokoshimasu. Rinku su o 3 ni shimasu. "
       "Tekisuto no keishiki ga kawarimasu.\n",
       "Fairu missing.ini ga arimasen.\n"},
      {"in Shift-JIS", {"-n", "clean.ini"}, "ja_JP.SJIS", 0, test::ShiftJis(clean_line), ""},
      {"no document", {"--check"}, "", 2, "", test::Utf8(messages::kUsage)},
      // Only the names of the documents a repair would change, with the
      // check's status; the others' troubles as the check says them.
      {"-l", {"-l", "clean.ini", "damaged.ini", "count.ini"}, "", 1, "damaged.ini\ncount.ini\n", ""},
      {"--list, none would change", {"--list", "clean.ini", "--check"}, "", 0, "", ""},
      {"--list, one missing", {"--list", "missing.ini", "hex.ini"}, "", 2, "hex.ini\n", missing_line},
      {"-l with the check's -n", {"-n", "-l", "lf.ini"}, "", 1, "lf.ini\n", ""},
      {"-l escapes a name for the terminal", {"-l", "two\nlines.ini"}, "", 1, "two\\nlines.ini\n", ""},
      {"-lz: each name whole, NUL-ended", {"-lz", "damaged.ini", "clean.ini", "two\nlines.ini"}, "", 1,
       std::string("damaged.ini\0two\nlines.ini\0", 26), ""},
      {"-l -z in ASCII", {"-l", "-z", "lf.ini", "missing.ini"}, "en_US.ISO-8859-1", 2, std::string("lf.ini\0", 7),
       "Fairu missing.ini ga arimasen.\n"},
      {"-l, no document", {"-l"}, "", 2, "", test::Utf8(messages::kUsage)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "clean.ini", clean);
    WriteFile(dir / "--check", clean);
    WriteFile(dir / "damaged.ini", test::Fixture("damaged.ini"));
    WriteFile(dir / "two\nlines.ini", test::Fixture("damaged.ini"));
    WriteFile(dir / "count.ini", Replace(clean, "Links=3", "Links=7"));
    std::string lf;
    for (char ch : clean)
      if (ch != '\r') lf += ch;
    WriteFile(dir / "lf.ini", lf);
    WriteFile(dir / "hex.ini", Replace(clean, "Main=1", "Main=0x1"));
    WriteFile(dir / "utf16.ini", std::string_view("\xFF\xFE[\0", 4));
    ASSERT_EQ(::symlink("loop.ini", (dir / "loop.ini").c_str()), 0);
    ::mkdir((dir / "folder").c_str(), 0755);
    ASSERT_EQ(::mkfifo((dir / "fifo.ini").c_str(), 0644), 0);
    // Times that a write would be seen to change.
    for (const auto& name : dir.Entries()) {
      timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
      ::utimensat(AT_FDCWD, (dir / name).c_str(), old, AT_SYMLINK_NOFOLLOW);
    }
    const std::vector<std::string> names = dir.Entries();
    std::map<std::string, TFileState> before;
    for (const auto& name : names) before[name] = StateOf(dir / name);
    const TFileState folder = StateOf(dir.path());

    std::vector<std::string> env{kEnglishReasons};
    if (!c.locale.empty()) env.push_back("LC_ALL=" + c.locale);
    TRun r = RunLinkfix(c.args, {.cwd = dir.path(), .env = env});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    for (const auto& [name, state] : before) EXPECT_TRUE(StateOf(dir / name) == state) << name << " changed";
    EXPECT_EQ(dir.Entries(), names);
    EXPECT_TRUE(StateOf(dir.path()) == folder) << "the folder changed";
  }
}

// With -z (--null) each line on standard output begins with the name, byte
// for byte, ended by a NUL: a script splits there whatever the name holds.
// What goes to standard error stays as it is.
TEST(Program, CheckNamesEndedByANul) {
  const std::string clean = test::Fixture("damaged.repaired.ini");
  const std::string nothing = "修正の必要はありません。\n";
  // A name that fools a split at ": ", and one with a line break and an
  // escape sequence in it.
  const std::string tricky = "c.ini: 修正の必要はありません。";
  const std::string wild = "a\nb\x1b[2J\\.ini";
  const std::string nul(1, '\0');
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string locale;
    int status;
    std::string out, err;
  } kCases[] = {
      {"-z", {"-n", "-z", "clean.ini", "damaged.ini"}, "", 1,
       "clean.ini" + nul + nothing + "damaged.ini" + nul +
           "修正でリンク 2 件を除き、3 件を残します。リンク数を 3 にします。テキストの形式が変わります。\n",
       ""},
      {"--null, a name with the separator in it", {"--null", "--check", tricky}, "", 0, tricky + nul + nothing, ""},
      {"a name with control bytes goes out as it is", {"-z", "-n", wild}, "", 0, wild + nul + nothing, ""},
      {"standard error as without -z", {"-z", "-n", "missing.ini", "clean.ini"}, "", 2, "clean.ini" + nul + nothing,
       "ファイル missing.ini がありません.\n"},
      {"in ASCII", {"-z", "-n", "clean.ini"}, "en_US.ISO-8859-1", 0, "clean.ini" + nul + "Shusei no hitsuyo wa arimasen.\n",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const std::string& name : {std::string("clean.ini"), tricky, wild}) WriteFile(dir / name, clean);
    WriteFile(dir / "damaged.ini", test::Fixture("damaged.ini"));
    std::vector<std::string> env;
    if (!c.locale.empty()) env.push_back("LC_ALL=" + c.locale);
    TRun r = RunLinkfix(c.args, {.cwd = dir.path(), .env = env});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // A repair takes -z and is as without it.
  TempDir dir;
  WriteFile(dir / "damaged.ini", test::Fixture("damaged.ini"));
  TRun r = RunLinkfix({"-z", "damaged.ini"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kCompletion);
  EXPECT_EQ(ReadFile(dir / "damaged.ini"), clean);
}

// A path longer than any line buffer: the line still holds it whole and the
// verdict after it.
TEST(Program, CheckOfADocumentWithAVeryLongPath) {
  TempDir dir;
  // 45 folders of 200 bytes: a relative path of 9,007 bytes, made a folder
  // at a time (the whole path is too long for one call).
  std::string path;
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 45; ++i) {
    const std::string name = std::string(199, static_cast<char>('a' + i % 26)) + "/";
    path += name;
    ASSERT_EQ(::mkdirat(fd, name.substr(0, 199).c_str(), 0755), 0);
    int next = ::openat(fd, name.substr(0, 199).c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  const std::string damaged = test::Fixture("damaged.ini");
  int file = ::openat(fd, "doc.ini", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, damaged.data(), damaged.size()), static_cast<ssize_t>(damaged.size()));
  ::close(file);
  ::close(fd);
  path += "doc.ini";
  ASSERT_EQ(path.size(), 9007u);
  const std::string verdict =
      ": 修正でリンク 2 件を除き、3 件を残します。リンク数を 3 にします。テキストの形式が変わります。\n";
  TRun r = RunLinkfix({"--check", path}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, path + verdict);
  EXPECT_EQ(r.err, "");
  // Escaped, a path grows fourfold: 20,000 control bytes give 80,000, more
  // than the output holds at once. (There is no such file.)
  std::string controls;
  for (int i = 0; i < 20000; ++i) controls += "\x01/";
  r = RunLinkfix({"--check", controls + "x.ini"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 2);
  std::string escaped;
  for (int i = 0; i < 20000; ++i) escaped += "\\001/";
  EXPECT_EQ(r.err, "ファイル " + escaped + "x.ini がありません.\n");
}

// Documents of a megabyte and more, read in several pieces:
// the same answers, the same untouched files.
TEST(Program, CheckOfLargeDocuments) {
  std::string clean = "[RerederurIvad]\r\nLinks=40000\r\n\r\n";
  for (int i = 0; i < 40000; ++i)
    clean += "[Link" + std::to_string(i) + "]\r\nMain=" + std::to_string(i % 7) + "\r\nOrigin=1\r\nFinal=2\r\nPoint=\r\n\r\n";
  ASSERT_GT(clean.size(), std::size_t{3} << 19);  // 1.5 MiB
  std::string lf;
  for (char ch : clean)
    if (ch != '\r') lf += ch;
  const struct { const char* name; std::string text; int status; std::string out, err; } kCases[] = {
      {"clean", clean, 0, "big.ini: 修正の必要はありません。\n", ""},
      {"one link unset", Replace(clean, "Origin=1\r\nFinal=2\r\nPoint=\r\n\r\n[Link20001]", "Origin=-1\r\nFinal=2\r\nPoint=\r\n\r\n[Link20001]"), 1,
       "big.ini: 修正でリンク 1 件を除き、39999 件を残します。リンク数を 39999 にします。\n", ""},
      {"LF line ends", lf, 1, "big.ini: 修正でリンク 0 件を除き、40000 件を残します。テキストの形式が変わります。\n", ""},
      {"a NUL at the end", clean + std::string(1, '\0'), 2, "", "ファイル big.ini の形式が正しくありません.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "big.ini", c.text);
    const TFileState before = StateOf(dir / "big.ini"), folder = StateOf(dir.path());
    TRun r = RunLinkfix({"--check", "big.ini"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(StateOf(dir / "big.ini") == before);
    EXPECT_TRUE(StateOf(dir.path()) == folder);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"big.ini"});
  }
}

TEST(Program, PathNamingNoFileGivesTheEmptyTable) {
  TempDir dir;
  TRun r = RunLinkfix({dir / "new.ini"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kCompletion);
  EXPECT_EQ(ReadFile(dir / "new.ini"), kEmptyTable);
}

// A document the repair leaves as it is, byte for byte, is not written at
// all, whatever road its save would take: its inode and times stay, nothing
// is made beside it, and the run ends as a repair does. One that differs in
// a single byte is written.
TEST(Program, DocumentTheRepairLeavesAsItIsIsNotWritten) {
  const std::string clean = test::Fixture("damaged.repaired.ini");
  const struct {
    const char* name;
    std::string text;
    std::function<void(const TempDir&)> setup;
    bool as_nobody;
    bool written;
  } kCases[] = {
      {"replaced when written", clean, [](const TempDir&) {}, false, false},
      {"hard-linked: written in place when written", clean,
       [](const TempDir& d) { ASSERT_EQ(::link((d / "doc.ini").c_str(), (d / "other.ini").c_str()), 0); }, false,
       false},
      {"read-only, for an ordinary user", clean, [](const TempDir& d) { ::chmod((d / "doc.ini").c_str(), 0444); }, true,
       false},
      {"one byte from the saved form", clean + "\r\n", [](const TempDir&) {}, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "doc.ini", c.text);
    c.setup(dir);
    const std::vector<std::string> names = dir.Entries();
    const TFileState before = StateOf(dir / "doc.ini"), folder = StateOf(dir.path());
    ::usleep(20000);  // past the file system's clock step, so that a write shows in the times
    TRun r = RunLinkfix({"doc.ini"}, {.cwd = dir.path(), .as_nobody = c.as_nobody});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kCompletion);
    EXPECT_EQ(ReadFile(dir / "doc.ini"), clean);
    EXPECT_EQ(StateOf(dir / "doc.ini") == before, !c.written);
    EXPECT_TRUE(c.written || StateOf(dir.path()) == folder);
    EXPECT_EQ(dir.Entries(), names);
  }
}

// A path that goes on below a file names nothing that could be read, as a
// missing one does; the save then cannot create it.
TEST(Program, PathUnderAFileCannotBeCreated) {
  TempDir dir;
  WriteFile(dir / "file.txt", "x\n");
  TRun r = RunLinkfix({"file.txt/doc.ini"}, {.cwd = dir.path()});
  test::ExpectReport(r, "EFCreateError", "ファイル file.txt/doc.ini を作成できません.");
  EXPECT_EQ(ReadFile(dir / "file.txt"), "x\n");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"file.txt"});
}

// Options as Linux tools have them, and every text the terminal gets: the
// locale's character set, LF line ends, a path's control bytes escaped,
// never raw Shift-JIS.
TEST(Program, TerminalTexts) {
  const std::string usage = test::Utf8(messages::kUsage);
  const std::string ascii_usage(messages::kAsciiForms[std::size(messages::kAsciiForms) - 1].ascii);
  ASSERT_EQ(ascii_usage.rfind("Tsukaikata: linkfix", 0), 0u);
  // Every option is in the usage, in both forms.
  for (const char* option : {"--gui", "-n, --check", "-l, --list", "-z, --null", "-h, --help", "--version"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
    EXPECT_NE(ascii_usage.find(option), std::string::npos) << option;
  }
  const std::string sjis_completion = test::ShiftJis("修正が終わりました") + "\n";
  const std::string euc_completion = test::Recode("修正が終わりました\n", "EUC-JP", "UTF-8");
  const std::string escape_name = "a\x1b]0;owned\x07\tb.ini";
  const std::string untouched = "[RerederurIvad]\nLinks=0\n";
  const std::string try_help = "Try 'linkfix --help' for more information.\n";
  // The version, then the copyright as the licence has it, then the licence.
  std::string licence = ReadFile(LINKFIX_FIXTURES "/../../LICENSE");
  const std::size_t copyright = licence.find("Copyright");
  ASSERT_NE(copyright, std::string::npos);
  const std::string version = "linkfix " LINKFIX_VERSION "\n" +
                              licence.substr(copyright, licence.find('\n', copyright) + 1 - copyright) +
                              "License: MIT (Expat) <https://opensource.org/license/mit>\n"
                              "This is free software: you are free to change and redistribute it.\n"
                              "There is NO WARRANTY, to the extent permitted by law.\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string locale;  // LC_ALL, "" for the test's Japanese UTF-8 LANG
    int status;
    std::string out, err;
    std::vector<std::string> files;  // what the folder holds afterwards
    bool repairs_doc = false;        // doc.ini is repaired (else untouched)
  } kCases[] = {
      {"--help", {"--help"}, "", 0, usage, "", {"doc.ini"}},
      {"-h", {"-h", "doc.ini"}, "", 0, usage, "", {"doc.ini"}},
      {"--version", {"--version"}, "", 0, version, "", {"doc.ini"}},
      {"--version cut short", {"--vers", "doc.ini"}, "", 0, version, "", {"doc.ini"}},
      // A refusal as GNU tools say it, in every locale.
      {"unknown option", {"-x"}, "", 2, "", "linkfix: invalid option -- 'x'\n" + try_help, {"doc.ini"}},
      {"unknown letter in a group", {"-nzq", "doc.ini"}, "en_US.ISO-8859-1", 2, "",
       "linkfix: invalid option -- 'q'\n" + try_help, {"doc.ini"}},
      {"unknown long option", {"--repair", "doc.ini"}, "", 2, "", "linkfix: unrecognized option '--repair'\n" + try_help,
       {"doc.ini"}},
      {"a value for an option that takes none", {"--gui=yes", "doc.ini"}, "", 2, "",
       "linkfix: option '--gui' doesn't allow an argument\n" + try_help, {"doc.ini"}},
      {"an option with an escape sequence", {"--\x1b]0;owned\x07"}, "", 2, "",
       "linkfix: unrecognized option '--\\033]0;owned\\a'\n" + try_help, {"doc.ini"}},
      {"a lone dash", {"-"}, "", 2, "", "linkfix: unrecognized option '-'\n" + try_help, {"doc.ini"}},
      {"grouped short options", {"-nz", "doc.ini"}, "", 1,
       "doc.ini" + std::string(1, '\0') + "修正でリンク 0 件を除き、0 件を残します。テキストの形式が変わります。\n", "",
       {"doc.ini"}},
      {"a long option cut short", {"--chec", "doc.ini"}, "", 1,
       "doc.ini: 修正でリンク 0 件を除き、0 件を残します。テキストの形式が変わります。\n", "", {"doc.ini"}},
      {"closing notice in ASCII", {"-existing.ini", "doc.ini"}, "en_US.ISO-8859-1", 0,
       "Shusei ga owarimashita\nBunsho 2 ken no uchi, 2 ken o shusei shi, 0 ken wa shippai shimashita.\n", "",
       {"-existing.ini", "doc.ini"}, true},
      {"-- ends the options", {"--", "-odd.ini"}, "", 0, kCompletion, "", {"-odd.ini", "doc.ini"}},
      {"-- alone asks for a file", {"--"}, "", 0, kInstruction, "", {"doc.ini"}},
      {"an existing file named like an option", {"-existing.ini"}, "", 0, kCompletion, "", {"-existing.ini", "doc.ini"}},
      {"usage in ASCII", {"--help"}, "en_US.ISO-8859-1", 0, ascii_usage, "", {"doc.ini"}},
      {"notice in ASCII", {}, "en_US.ISO-8859-1", 0,
       "Shusei suru fairu o EXE fairu no aikon ni doroppu shite kudasai\n", "", {"doc.ini"}},
      {"notice in Shift-JIS", {"doc.ini"}, "ja_JP.SJIS", 0, sjis_completion, "", {"doc.ini"}, true},
      {"notice in EUC-JP", {"doc.ini"}, "ja_JP.eucJP", 0, euc_completion, "", {"doc.ini"}, true},
      {"no character set named: UTF-8", {"doc.ini"}, "C", 0, kCompletion, "", {"doc.ini"}, true},
      {"report with an escape sequence in the path", {escape_name + "/x.ini"}, "", 1, "",
       kFailureTitle + "EFCreateError がモジュール linkfix の XXXXXXXX で発生しました。\n"
                       "ファイル a\\033]0;owned\\a\\tb.ini/x.ini を作成できません.\n"
                       "linkfix: a\\033]0;owned\\a\\tb.ini/x.ini: No such file or directory\n", {"doc.ini"}},
      {"report in ASCII", {"データ/x.ini"}, "en_US.ISO-8859-1", 1, "",
       "Apurikeshon era\nEFCreateError ga mojuru linkfix no XXXXXXXX de hassei shimashita.\n"
       "Fairu \\343\\203\\207\\343\\203\\274\\343\\202\\277/x.ini o sakusei dekimasen.\n"
       "linkfix: \\343\\203\\207\\343\\203\\274\\343\\202\\277/x.ini: No such file or directory\n", {"doc.ini"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "doc.ini", "[RerederurIvad]\nLinks=0\n");
    WriteFile(dir / "-existing.ini", "[RerederurIvad]\nLinks=0\n");
    std::vector<std::string> env{kEnglishReasons};
    if (!c.locale.empty()) env.push_back("LC_ALL=" + c.locale);
    TRun r = RunLinkfix(c.args, {.cwd = dir.path(), .env = env});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(WithoutPlace(r.err), c.err);
    std::vector<std::string> files = c.files;
    if (c.args.empty() || c.args[0] != "-existing.ini") {
      files.push_back("-existing.ini");
      EXPECT_EQ(ReadFile(dir / "-existing.ini"), untouched);
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(dir.Entries(), files);
    EXPECT_EQ(ReadFile(dir / "doc.ini"), c.repairs_doc ? kEmptyTable : untouched);
  }
}

// In a Shift-JIS or GBK terminal a file name is shown as it is typed: the
// second byte of ソ (83 5C) or 表 (95 5C) is no backslash to double.
TEST(Program, NamesWithBackslashSecondBytesInADoubleByteTerminal) {
  const std::string so = "\x83\x5c\x83\x74\x83\x67.ini";  // ソフト.ini in Shift-JIS
  const std::string hyo = "\x95\x5c\\x.ini";                 // 表\x.ini: a backslash of its own after it
  const std::string clean = test::Fixture("damaged.repaired.ini");
  const struct { const char* locale; const char* charset; } kLocales[] = {
      {"ja_JP.SJIS", "CP932"},
      {"zh_CN.GBK", "GBK"},
  };
  for (const auto& l : kLocales) {
    SCOPED_TRACE(l.locale);
    auto words = [&](std::string_view utf8) { return test::Recode(utf8, l.charset, "UTF-8"); };
    TempDir dir;
    WriteFile(dir / so, clean);
    WriteFile(dir / hyo, clean);
    TRun r = RunLinkfix({"--check", so, hyo}, {.cwd = dir.path(), .env = {std::string("LC_ALL=") + l.locale}});
    EXPECT_EQ(r.status, 0);
    const std::string nothing = words(": 修正の必要はありません。\n");
    EXPECT_EQ(r.out, so + nothing + "\x95\x5c\\\\x.ini" + nothing);
    EXPECT_EQ(r.err, "");
    r = RunLinkfix({"\x83\x5c/x.ini"}, {.cwd = dir.path(), .env = {std::string("LC_ALL=") + l.locale}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(WithoutPlace(r.err), words(kFailureTitle + "EFCreateError がモジュール linkfix の XXXXXXXX で発生しました。\nファイル ") +
                                       "\x83\x5c/x.ini" + words(" を作成できません.\n") +
                                       "linkfix: \x83\x5c/x.ini: No such file or directory\n");
  }
}

// A message that cannot be written changes nothing: the run ends as it
// would have, with the repair saved.
TEST(Program, OutputWhoseReaderHasGone) {
  TempDir dir;
  WriteFile(dir / "a.ini", test::Fixture("damaged.ini"));
  TRun r = RunLinkfix({"a.ini"}, {.cwd = dir.path(), .stdout_gone = true});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "a.ini"), test::Fixture("damaged.repaired.ini"));
  EXPECT_EQ(RunLinkfix({"--help"}, {.stdout_gone = true}).status, 0);
  EXPECT_EQ(RunLinkfix({"-x"}, {.stderr_gone = true}).status, 2);
  EXPECT_EQ(RunLinkfix({dir / "no/such/folder.ini"}, {.stderr_gone = true}).status, 1);
}

// A pipe given as the document, as a shell's process substitution gives
// one (/dev/fd/N): it cannot be opened as a document, whether repairing or
// checking; it is not "no file" (the repair would try to create one).
TEST(Program, APipeGivenAsTheDocumentCannotBeOpened) {
  TempDir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);  // inherited by the run
  const std::string text = "[RerederurIvad]\r\nLinks=0\r\n\r\n";
  ASSERT_EQ(::write(pipe_fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(pipe_fds[1]);
  const std::string path = "/dev/fd/" + std::to_string(pipe_fds[0]);
  const std::string message = "ファイル " + path + " は開けません.";
  TRun r = RunLinkfix({"--check", path}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, message + "\n");
  r = RunLinkfix({path}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(WithoutPlace(r.err), kFailureTitle + "EFOpenError がモジュール linkfix の XXXXXXXX で発生しました。\n" +
                                     message + "\n");
  ::close(pipe_fds[0]);
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(Program, FailuresEndWithStatusOneAndTheFileUnchanged) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  ::mkdir((dir / "folder.ini").c_str(), 0755);
  WriteFile(dir / "ro.ini", "[RerederurIvad]\nLinks=1\n");
  ::chmod((dir / "ro.ini").c_str(), 0444);
  WriteFile(dir / "utf16.ini", std::string_view("\xFF\xFE[\0", 4));
  ASSERT_EQ(::mkfifo((dir / "fifo.ini").c_str(), 0644), 0);

  // After the report, the system's reason where a call of the system failed.
  const struct { std::string arg; bool nobody; std::string kind; std::string message; } kCases[] = {
      // A FIFO is no document: it cannot be opened as one (and the run
      // does not wait for a writer).
      {"fifo.ini", false, "EFOpenError", "ファイル fifo.ini は開けません."},
      {"folder.ini", false, "EFCreateError", "ファイル folder.ini を作成できません.\nlinkfix: folder.ini: Is a directory"},
      {"ro.ini", true, "EFCreateError", "ファイル ro.ini を作成できません.\nlinkfix: ro.ini: Permission denied"},
      {"utf16.ini", false, "EFormatError", "ファイル utf16.ini の形式が正しくありません."},
  };
  for (const auto& c : kCases) {
    TRun r = RunLinkfix({c.arg}, {.cwd = dir.path(), .as_nobody = c.nobody, .env = {kEnglishReasons}});
    EXPECT_EQ(r.status, 1) << c.arg;
    EXPECT_EQ(r.out, "") << c.arg;
    EXPECT_EQ(WithoutPlace(r.err),
              kFailureTitle + c.kind + " がモジュール linkfix の XXXXXXXX で発生しました。\n" + c.message + "\n");
  }
  // A path too long for the report's 1,023 bytes is shortened in its
  // middle: what is said of the file still comes after it.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "folder/";
  // The reason's line holds the path whole, as Linux tools write it.
  TRun r = RunLinkfix({deep + "doc.ini"}, {.cwd = dir.path(), .env = {kEnglishReasons}});
  EXPECT_EQ(r.status, 1);
  const std::string head = kFailureTitle + "EFCreateError がモジュール linkfix の XXXXXXXX で発生しました。\n" +
                           "ファイル folder/.../folder/",
                    tail = "/folder/doc.ini を作成できません.\n",
                    reason = "linkfix: " + deep + "doc.ini: No such file or directory\n";
  ASSERT_GE(r.err.size(), reason.size());
  EXPECT_EQ(r.err.substr(r.err.size() - reason.size()), reason);
  const std::string said = WithoutPlace(r.err.substr(0, r.err.size() - reason.size()));
  EXPECT_EQ(said.substr(0, head.size()), head);
  ASSERT_GE(said.size(), tail.size());
  EXPECT_EQ(said.substr(said.size() - tail.size()), tail);
  EXPECT_LT(said.size(), deep.size());
  EXPECT_EQ(ReadFile(dir / "ro.ini"), "[RerederurIvad]\nLinks=1\n");
  EXPECT_EQ(ReadFile(dir / "utf16.ini"), std::string("\xFF\xFE[\0", 4));
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"fifo.ini", "folder.ini", "ro.ini", "utf16.ini"}));
}

// After the report, the line Linux tools give for a call of the system
// that failed: "linkfix: PATH: REASON", in the system's words.
TEST(Program, AFailedCallIsSaidInTheSystemsWords) {
  TempDir dir;
  const std::string created = kFailureTitle + "EFCreateError がモジュール linkfix の XXXXXXXX で発生しました。\n";
  // A path that just fits the report (929 bytes): it is shown whole.
  const std::string border = "/nonexistent-folder/" + std::string(901, 'a') + "/doc.ini";
  const struct { const char* name; std::string arg; std::string err; } kCases[] = {
      {"a folder", ".", created + "ファイル . を作成できません.\nlinkfix: .: Is a directory\n"},
      {"a missing folder", "nofolder/b.ini",
       created + "ファイル nofolder/b.ini を作成できません.\nlinkfix: nofolder/b.ini: No such file or directory\n"},
      {"a path at the report's border", border,
       created + "ファイル " + border + " を作成できません.\nlinkfix: " + border + ": No such file or directory\n"},
  };
  for (const auto& c : kCases) {
    TRun r = RunLinkfix({c.arg}, {.cwd = dir.path(), .env = {kEnglishReasons}});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(WithoutPlace(r.err), c.err) << c.name;
  }
  EXPECT_TRUE(dir.Entries().empty());
}

// The reason is in the language of the locale's messages, converted to the
// terminal's character set as the program's words are.
TEST(Program, TheReasonIsInTheLocalesLanguage) {
  locale_t japanese = ::newlocale(LC_MESSAGES_MASK, "ja_JP.UTF-8", static_cast<locale_t>(0));
  if (japanese == static_cast<locale_t>(0)) GTEST_SKIP() << "no ja_JP.UTF-8 locale (scripts/test.sh makes it)";
  ::freelocale(japanese);
  TempDir dir;
  const std::string report = kFailureTitle +
                             "EFCreateError がモジュール linkfix の XXXXXXXX で発生しました。\n"
                             "ファイル . を作成できません.\nlinkfix: .: ディレクトリです\n";
  const struct { const char* name; std::vector<std::string> env; std::string err; } kCases[] = {
      {"UTF-8", {}, report},
      // Messages from LANG, the terminal's set from LC_CTYPE.
      {"EUC-JP", {"LC_CTYPE=ja_JP.eucJP"}, test::Recode(report, "EUC-JP", "UTF-8")},
      {"LC_MESSAGES before LANG", {"LC_MESSAGES=C"}, Replace(report, "ディレクトリです", "Is a directory")},
  };
  for (const auto& c : kCases) {
    TRun r = RunLinkfix({"."}, {.cwd = dir.path(), .env = c.env});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(WithoutPlace(r.err), c.err) << c.name;
  }
}

// A disk that fills: the write fails, the document keeps its bytes, and
// the system says why.
TEST(Program, AFullDiskIsSaid) {
  TempDir dir;
  const std::string disk = dir / "disk";
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a tmpfs (not root?)";
  struct TUnmount {
    std::string at;
    ~TUnmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string damaged = test::Fixture("damaged.ini");
  WriteFile(disk + "/doc.ini", damaged);
  // The rest of the disk taken, to its last block.
  {
    int fd = ::open((disk + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "x", 1) > 0) {
    }
    ::close(fd);
  }
  TRun r = RunLinkfix({"disk/doc.ini"}, {.cwd = dir.path(), .env = {kEnglishReasons}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(WithoutPlace(r.err), kFailureTitle +
                                     "EWriteError がモジュール linkfix の XXXXXXXX で発生しました。\n"
                                     "ストリームへの書き込みエラー.\nlinkfix: disk/doc.ini: No space left on device\n");
  EXPECT_EQ(ReadFile(disk + "/doc.ini"), damaged);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(disk)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"doc.ini", "fill"}));
}

// A native terminal shows a name's characters that its set has and escapes
// every other byte from 0x80 up: C1 controls in EUC-JP (CSI 0x9B, OSC
// 0x9D), what code page 932 cannot show in Shift-JIS; a set the program has
// no table for gets the ASCII form.
TEST(Program, NamesInANativeTerminal) {
  const std::string clean = test::Fixture("damaged.repaired.ini");
  const std::string nothing = ": 修正の必要はありません。\n";
  const struct { const char* locale; std::string name; std::string out; } kCases[] = {
      {"ja_JP.eucJP", "x\x9b" "31mRED\x9d" "0;pwned\x07.ini",
       "x\\23331mRED\\2350;pwned\\a.ini" + test::Recode(nothing, "EUC-JP", "UTF-8")},
      {"ja_JP.eucJP", "\xa4\xa2\x8e\xb1.ini", "\xa4\xa2\x8e\xb1.ini" + test::Recode(nothing, "EUC-JP", "UTF-8")},
      {"ja_JP.SJIS", "a\x80\xa0\xfd\xfe\xff.ini", "a\\200\\240\\375\\376\\377.ini" + test::ShiftJis(nothing)},
      {"ja_JP.SJIS", "\x83\x5c\xb1.ini", "\x83\x5c\xb1.ini" + test::ShiftJis(nothing)},
      {"ja_JP.ISO-2022-JP", "\xa4\xa2\x9b.ini", "\\244\\242\\233.ini: Shusei no hitsuyo wa arimasen.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.locale);
    TempDir dir;
    WriteFile(dir / c.name, clean);
    TRun r = RunLinkfix({"--check", c.name}, {.cwd = dir.path(), .env = {std::string("LC_ALL=") + c.locale}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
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
  TRun r = RunLinkfix({"huge.ini"},
                      {.cwd = dir.path(), .address_space = rlim_t{2} << 30, .env = {kEnglishReasons}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The reserved error names no file.
  EXPECT_EQ(WithoutPlace(r.err), kFailureTitle +
                                     "EOutOfMemory がモジュール linkfix の XXXXXXXX で発生しました。\nメモリが足りません.\n"
                                     "linkfix: Cannot allocate memory\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "huge.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, huge);
}

// The toolkit is loaded only to show a box: a run without a display never
// maps it, whether it asks for a file or repairs one.
TEST(Program, NoToolkitWithoutADisplay) {
  TempDir dir;
  WriteFile(dir / "a.ini", test::Fixture("damaged.ini"));
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"a.ini"}}) {
    TRun r = RunLinkfix(args, {.cwd = dir.path(), .env = {"LD_DEBUG=libs"}});
    EXPECT_EQ(r.status, 0);
    ASSERT_NE(r.err.find("libc.so"), std::string::npos) << "the loader's trace is missing";
    EXPECT_EQ(r.err.find("gtk"), std::string::npos);
    EXPECT_EQ(r.err.find("linkfix-gtk"), std::string::npos);
  }
}


// A live X display of the test's own (Xvfb, no window manager): a run that
// opened a window on it would wait there for a click until its deadline.
class TXvfb {
 public:
  TXvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      ::dup2(fds[1], 9);  // without close-on-exec: Xvfb writes its number there
      ::execlp("Xvfb", "Xvfb", "-displayfd", "9", "-screen", "0", "640x480x24", "-nolisten", "tcp", nullptr);
      std::_Exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char ch;
    while (::poll(&p, 1, 20000) > 0 && ::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    ::close(fds[0]);
    if (number.empty()) return;
    // Taking connections: its socket answers.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/.X11-unix/X%s", number.c_str());
    for (int i = 0; i < 200 && display_.empty(); ++i) {
      int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) display_ = ":" + number;
      ::close(sock);
      if (display_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~TXvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // "" where it did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Every library the runs loaded, from the loader's trace files.
std::string LoadedLibraries(const std::string& dir) {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("ld.", 0) != 0) continue;
    all += ReadFile(e.path().string());
    std::filesystem::remove(e.path());
  }
  return all;
}

// The program shows its own words in UTF-8 by its table of their
// characters: every character there is what the system's converter makes
// of its Shift-JIS bytes.
TEST(Program, ItsOwnCharactersAreTheSystemConvertersOnes) {
  for (const auto& c : messages::kWideCharacters) {
    const char code[2] = {static_cast<char>(c.code >> 8), static_cast<char>(c.code & 0xff)};
    const std::string_view sjis = c.code > 0xff ? std::string_view(code, 2) : std::string_view(code + 1, 1);
    EXPECT_EQ(test::Utf8(sjis), c.utf8) << std::hex << c.code;
  }
}

// The report names the program as its file is named, whether or not the
// run shows boxes (a run without them learns the name only at its first
// report).
TEST(Program, TheReportNamesTheProgramAsItsFileIsNamed) {
  TempDir dir, alone;
  const std::string renamed = alone / "fixer";
  std::filesystem::copy_file(LINKFIX_EXE, renamed);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"no/doc.ini"},
                                               std::vector<std::string>{"--gui", "no/doc.ini"}}) {
    SCOPED_TRACE(args.size() == 1 ? "terminal" : "--gui");
    TRun r = RunLinkfix(args, {.cwd = dir.path(), .env = {"LC_MESSAGES=C.UTF-8"}, .exe = renamed});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("EFCreateError がモジュール fixer の "), std::string::npos) << r.err;
  }
}

// A run from a terminal or a script, with a display at hand, opens no
// window: its texts go to the terminal and it ends at once. Only --gui
// asks for boxes, and a program without its box module (the package of
// the module not installed) then still writes them on the terminal.
TEST(Program, ADisplayAtHandOpensNoWindowUnlessAsked) {
  TXvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start (scripts/deps.sh test installs it)";
  TempDir dir, alone, trace;
  // The program as a package without the module installs it: no
  // linkfix-gtk.so beside it nor in ../lib/linkfix.
  const std::string lone_exe = alone / "linkfix";
  std::filesystem::copy_file(LINKFIX_EXE, lone_exe);
  const std::string damaged = test::Fixture("damaged.ini"), repaired = test::Fixture("damaged.repaired.ini");
  const std::string report =
      kFailureTitle + "EFCreateError がモジュール linkfix の XXXXXXXX で発生しました。\nファイル no/doc.ini を作成できません.\n"
      "linkfix: no/doc.ini: No such file or directory\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool lone = false;  // the copy without the module
    int status;
    std::string out, err;
  } kCases[] = {
      {"no document", {}, false, 0, kInstruction, ""},
      {"a document", {"a.ini"}, false, 0, kCompletion, ""},
      {"several", {"a.ini", "b.ini"}, false, 0, Closing(2, 0), ""},
      {"a failure", {"no/doc.ini"}, false, 1, "", report},
      {"--gui without the module: no document", {"--gui"}, true, 0, kInstruction, ""},
      {"--gui without the module: a document", {"a.ini", "--gui"}, true, 0, kCompletion, ""},
      {"--gui without the module: a failure", {"--gui", "no/doc.ini"}, true, 1, "", report},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "a.ini", damaged);
    WriteFile(dir / "b.ini", damaged);
    // A box would wait for a click: the deadline ends such a run with -1.
    TRun r = RunLinkfix(c.args, {.cwd = dir.path(),
                                 .env = {"DISPLAY=" + xvfb.display(), "LC_MESSAGES=C.UTF-8", "LD_DEBUG=libs", "LD_DEBUG_OUTPUT=" + trace / "ld"},
                                 .deadline_seconds = 20,
                                 .exe = c.lone ? lone_exe : std::string(LINKFIX_EXE)});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(WithoutPlace(r.err), c.err);
    const bool named = std::find(c.args.begin(), c.args.end(), "a.ini") != c.args.end();
    EXPECT_EQ(ReadFile(dir / "a.ini"), named ? repaired : damaged);
    const std::string loaded = LoadedLibraries(trace.path());
    ASSERT_NE(loaded.find("libc.so"), std::string::npos) << "the loader's trace is missing";
    EXPECT_EQ(loaded.find("gtk"), std::string::npos);
  }
}

}  // namespace
}  // namespace linkfix
