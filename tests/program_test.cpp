// The whole program run on files: exit status, what reaches the terminal,
// file bytes.
#include <gtest/gtest.h>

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

TEST(Program, RepairsTheFirstArgumentOnly) {
  TempDir dir;
  WriteFile(dir / "a.ini", test::Fixture("damaged.ini"));
  WriteFile(dir / "b.ini", test::Fixture("damaged.ini"));
  TRun r = RunLinkfix({"a.ini", "b.ini"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kCompletion);
  EXPECT_EQ(ReadFile(dir / "a.ini"), test::Fixture("damaged.repaired.ini"));
  EXPECT_EQ(ReadFile(dir / "b.ini"), test::Fixture("damaged.ini"));
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.ini", "b.ini"}));
}

TEST(Program, PathNamingNoFileGivesTheEmptyTable) {
  TempDir dir;
  TRun r = RunLinkfix({dir / "new.ini"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kCompletion);
  EXPECT_EQ(ReadFile(dir / "new.ini"), kEmptyTable);
}

// Options as Linux tools have them, and every text the terminal gets: the
// locale's character set, LF line ends, a path's control bytes escaped,
// never raw Shift-JIS.
TEST(Program, TerminalTexts) {
  const std::string usage = test::Utf8(messages::kUsage);
  const std::string ascii_usage(messages::kAsciiForms[std::size(messages::kAsciiForms) - 1].ascii);
  ASSERT_EQ(ascii_usage.rfind("Tsukaikata: linkfix", 0), 0u);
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
    TRun r = RunLinkfix({c.arg}, {.cwd = dir.path(), .as_nobody = c.nobody});
    EXPECT_EQ(r.status, 1) << c.arg;
    EXPECT_EQ(r.out, "") << c.arg;
    EXPECT_EQ(WithoutPlace(r.err),
              kFailureTitle + c.kind + " がモジュール linkfix の XXXXXXXX で発生しました。\n" + c.message + "\n");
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
