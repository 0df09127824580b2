// The whole program run on files: exit status, what reaches the terminal,
// file bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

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
const std::string kFailureTitle = "アプリケーション エラー\n";
const std::string kEmptyTable = "[RerederurIvad]\r\nLinks=0\r\n\r\n";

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
      kFailureTitle + "EFOpenError がモジュール linkfix の XXXXXXXX で発生しました。\nファイル loop.ini は開けません.\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
    std::vector<std::string> repaired;  // the documents repaired; the others are as they were
  } kCases[] = {
      {"three documents", {"a.ini", "b.ini", "c.ini"}, 0, kCompletion, "", {"a.ini", "b.ini", "c.ini"}},
      {"the middle one unreadable", {"a.ini", "loop.ini", "c.ini"}, 1, kCompletion, loop_report, {"a.ini", "c.ini"}},
      {"the first one unreadable", {"loop.ini", "a.ini"}, 1, kCompletion, loop_report, {"a.ini"}},
      {"each one fails", {"loop.ini", "utf16.ini"}, 1, "",
       loop_report + kFailureTitle +
           "EFormatError がモジュール linkfix の XXXXXXXX で発生しました。\nファイル utf16.ini の形式が正しくありません.\n",
       {}},
      {"a name that is no file yet", {"a.ini", "new.ini"}, 0, kCompletion, "", {"a.ini", "new.ini"}},
      {"empty arguments name nothing", {"", "a.ini", ""}, 0, kCompletion, "", {"a.ini"}},
      {"options among the documents", {"a.ini", "--", "-odd.ini"}, 0, kCompletion, "", {"a.ini", "-odd.ini"}},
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

    TRun r = RunLinkfix(c.args, {.cwd = dir.path()});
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
      {"unreadable", {"-n", "loop.ini", "clean.ini"}, "", 2, clean_line, "ファイル loop.ini は開けません.\n"},
      // A document that would change, after one that could not be read,
      // leaves the status at 2.
      {"missing, then damaged", {"-n", "missing.ini", "damaged.ini"}, "", 2, damaged_line, missing_line},
      {"unreadable, then damaged", {"-n", "loop.ini", "damaged.ini"}, "", 2, damaged_line,
       "ファイル loop.ini は開けません.\n"},
      {"no text", {"-n", "utf16.ini"}, "", 2, "", "ファイル utf16.ini の形式が正しくありません.\n"},
      {"a folder is no file", {"-n", "folder"}, "", 2, "", "ファイル folder がありません.\n"},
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
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "clean.ini", clean);
    WriteFile(dir / "--check", clean);
    WriteFile(dir / "damaged.ini", test::Fixture("damaged.ini"));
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

    std::vector<std::string> env;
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
  for (const char* option : {"-n, --check", "-z, --null", "-h, --help", "--version"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
    EXPECT_NE(ascii_usage.find(option), std::string::npos) << option;
  }
  const std::string sjis_completion = test::ShiftJis("修正が終わりました") + "\n";
  const std::string euc_completion = test::Recode("修正が終わりました\n", "EUC-JP", "UTF-8");
  const std::string escape_name = "a\x1b]0;owned\x07\tb.ini";
  const std::string untouched = "[RerederurIvad]\nLinks=0\n";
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
      {"--version", {"--version"}, "", 0, "linkfix " LINKFIX_VERSION "\n", "", {"doc.ini"}},
      {"unknown option", {"-x"}, "", 2, "", usage, {"doc.ini"}},
      {"unknown long option", {"--repair", "doc.ini"}, "", 2, "", usage, {"doc.ini"}},
      {"a lone dash", {"-"}, "", 2, "", usage, {"doc.ini"}},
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
                       "ファイル a\\033]0;owned\\a\\tb.ini/x.ini を作成できません.\n", {"doc.ini"}},
      {"report in ASCII", {"データ/x.ini"}, "en_US.ISO-8859-1", 1, "",
       "Apurikeshon era\nEFCreateError ga mojuru linkfix no XXXXXXXX de hassei shimashita.\n"
       "Fairu \\343\\203\\207\\343\\203\\274\\343\\202\\277/x.ini o sakusei dekimasen.\n", {"doc.ini"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "doc.ini", "[RerederurIvad]\nLinks=0\n");
    WriteFile(dir / "-existing.ini", "[RerederurIvad]\nLinks=0\n");
    std::vector<std::string> env;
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
                                       "\x83\x5c/x.ini" + words(" を作成できません.\n"));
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

  const struct { std::string arg; bool nobody; std::string kind; std::string message; } kCases[] = {
      // A FIFO is no document: it cannot be opened as one (and the run
      // does not wait for a writer).
      {"fifo.ini", false, "EFOpenError", "ファイル fifo.ini は開けません."},
      {"folder.ini", false, "EFCreateError", "ファイル folder.ini を作成できません."},
      {"ro.ini", true, "EFCreateError", "ファイル ro.ini を作成できません."},
      {"utf16.ini", false, "EFormatError", "ファイル utf16.ini の形式が正しくありません."},
  };
  for (const auto& c : kCases) {
    TRun r = RunLinkfix({c.arg}, {.cwd = dir.path(), .as_nobody = c.nobody});
    EXPECT_EQ(r.status, 1) << c.arg;
    EXPECT_EQ(r.out, "") << c.arg;
    EXPECT_EQ(WithoutPlace(r.err),
              kFailureTitle + c.kind + " がモジュール linkfix の XXXXXXXX で発生しました。\n" + c.message + "\n");
  }
  // A path too long for the report's 1,023 bytes is shortened in its
  // middle: what is said of the file still comes after it.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "folder/";
  TRun r = RunLinkfix({deep + "doc.ini"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  const std::string head = kFailureTitle + "EFCreateError がモジュール linkfix の XXXXXXXX で発生しました。\n" +
                           "ファイル folder/.../folder/",
                    tail = "/folder/doc.ini を作成できません.\n";
  const std::string said = WithoutPlace(r.err);
  EXPECT_EQ(said.substr(0, head.size()), head);
  ASSERT_GE(said.size(), tail.size());
  EXPECT_EQ(said.substr(said.size() - tail.size()), tail);
  EXPECT_LT(said.size(), deep.size());
  EXPECT_EQ(ReadFile(dir / "ro.ini"), "[RerederurIvad]\nLinks=1\n");
  EXPECT_EQ(ReadFile(dir / "utf16.ini"), std::string("\xFF\xFE[\0", 4));
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"fifo.ini", "folder.ini", "ro.ini", "utf16.ini"}));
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
  TRun r = RunLinkfix({"huge.ini"}, {.cwd = dir.path(), .address_space = rlim_t{2} << 30});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(WithoutPlace(r.err),
            kFailureTitle + "EOutOfMemory がモジュール linkfix の XXXXXXXX で発生しました。\nメモリが足りません.\n");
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

}  // namespace
}  // namespace linkfix
