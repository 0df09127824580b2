// The failure report's text: format, full stop rule, the 1,023-byte cut and
// its ASCII form; the one guarded run that reports what leaves the
// program; how text is made safe for a terminal.
#include <gtest/gtest.h>

#include <new>

#include "app/failure_report.h"
#include "app/program_main.h"
#include "app/terminal_text.h"
#include "document_support.h"
#include "text_util.h"

namespace linkfix {
namespace {

using test::ShiftJis;
using test::Utf8;

std::string Report(std::string_view message, std::uint32_t place = 0x1A2B) {
  TFailureReport r;
  FormatFailureReport(r, "EFOpenError", "linkfix.exe", place, message);
  return std::string(r.view());
}

TEST(FailureReport, FormatAndFullStopRule) {
  const std::string head = "EFOpenError がモジュール linkfix.exe の 00001A2B で発生しました。\r\n";
  const struct { std::string message; std::string second_line; } kCases[] = {
      {"abc", "abc."},
      {"abc.", "abc."},
      {"", ""},
      {".", "."},
      {ShiftJis("メモ"), "メモ."},  // a double-byte last character
  };
  for (const auto& c : kCases) EXPECT_EQ(Utf8(Report(c.message)), head + c.second_line + "\r\n");
}

TEST(FailureReport, PlaceIsEightUpperCaseHexDigits) {
  EXPECT_NE(Report("m", 0xDEADBEEF).find("DEADBEEF"), std::string::npos);
  EXPECT_NE(Utf8(Report("m", 0)).find(" の 00000000 で"), std::string::npos);
}

TEST(FailureReport, LongTextIsCutAt1023Bytes) {
  std::string text = Report(std::string(5000, 'm'));
  ASSERT_EQ(text.size(), 1023u);
  EXPECT_EQ(text.back(), 'm');
}

TEST(FailureReport, ErrorsKeepTheirPathPlace) {
  for (auto script : {TReportScript::kShiftJis, TReportScript::kAscii}) {
    EFOpenError error("/tmp/a b.ini");
    TFailureReport r;
    FormatFailureReport(r, error, "linkfix", 0, script);
    EXPECT_EQ(r.view().substr(r.verbatim_pos, r.verbatim_len), "/tmp/a b.ini");
    EXPECT_EQ(r.text[r.size], '\0');
  }
}

TEST(FailureReport, AsciiFormTransliteratesEveryPart) {
  // A path of Shift-JIS bytes stays as it is: the terminal escapes it.
  const std::string path = "/tmp/\x83\x66.ini";
  const struct { const Exception& e; std::string second_line; } kCases[] = {
      {EFCreateError(path), "Fairu " + path + " o sakusei dekimasen."},
      {EOutOfMemory(), "Memori ga tarimasen."},
      {EWriteError(), "Sutorimu e no kakikomi era."},
  };
  for (const auto& c : kCases) {
    TFailureReport r;
    FormatFailureReport(r, c.e, "linkfix", c.e.Place(), TReportScript::kAscii);
    EXPECT_EQ(r.view(), std::string(c.e.KindName()) + " ga mojuru linkfix no 00000000 de hassei shimashita.\r\n" +
                            c.second_line + "\r\n");
  }
  EXPECT_EQ(AsciiForm(messages::kCompletion), "Shusei ga owarimashita");
  EXPECT_EQ(AsciiForm("not one of ours"), "");
}

// A host whose first argument is a fault of the chosen kind.
class TFaultyHost : public TProgramHost {
 public:
  explicit TFaultyHost(int fault) : fault_(fault) {}
  std::string FirstArgument() override {
    if (fault_ == 1) throw EFOpenError("x.ini");
    if (fault_ == 2) throw std::bad_alloc();
    if (fault_ == 3) throw 42;
    return "";
  }
  const TCodePage& CodePage() const override { return code_page_; }
  void ShowNotice(std::string_view message) override { notices.emplace_back(message); }
  void ReportFailure(const Exception& error) noexcept override {
    reported_kind = error.KindName();
    reported_message = error.Message();
  }
  std::vector<std::string> notices;
  std::string reported_kind, reported_message;

 private:
  int fault_;
  TCodePage code_page_ = TCodePage::ForId(932);
};

TEST(GuardedRun, ReportsWhatLeavesTheProgramUnderItsKind) {
  const struct { int fault; int status; const char* kind; std::string message; } kCases[] = {
      {0, 0, "", ""},
      {1, 1, "EFOpenError", "ファイル x.ini は開けません"},
      {2, 1, "EOutOfMemory", "メモリが足りません"},
      {3, 1, "Exception", ""},
  };
  for (const auto& c : kCases) {
    TFaultyHost host(c.fault);
    EXPECT_EQ(RunGuarded(host), c.status) << c.fault;
    EXPECT_EQ(host.reported_kind, c.kind);
    EXPECT_EQ(Utf8(host.reported_message), c.message);
    // The instruction only where nothing failed.
    EXPECT_EQ(host.notices.size(), c.fault == 0 ? 1u : 0u);
  }
}

// A text fits when it has at most *context bytes.
bool AtMost(std::string_view text, void* context) { return text.size() <= *static_cast<std::size_t*>(context); }

std::string Shortened(std::string_view path, std::size_t limit, const TCodePage& cp = TCodePage::ForId(932)) {
  char out[1024];
  return std::string(out, ShortenPathInMiddle(path, cp, AtMost, &limit, out, sizeof out));
}

TEST(FailureReport, PathsAreShortenedInTheMiddle) {
  // ソ (83 5C) and 表 (95 5C) end in a backslash byte that is no separator.
  const std::string sjis = "C:\\\x95\x5c\\\x83\x5c\\\x83\x66\x81\x5b\x83\x5e\\\x83\x5c\x83\x74\x83\x67.ini";
  const struct { const char* name; std::string path; std::size_t limit; std::string want; } kCases[] = {
      {"fits", "C:\\a\\b\\c.ini", 12, "C:\\a\\b\\c.ini"},
      {"the folders nearest the name kept", "C:\\folder1\\folder2\\folder3\\doc.ini", 25,
       "C:\\...\\folder3\\doc.ini"},
      {"the drive, the mark and the name", "C:\\folder1\\folder2\\folder3\\doc.ini", 14, "C:\\...\\doc.ini"},
      {"the name cut too: as much of the start as of the end", "C:\\folder1\\folder2\\folder3\\doc.ini", 13,
       "C:\\fo...c.ini"},
      {"no backslash", "averyveryverylongname.ini", 10, "ave...ini"},
      {"a network path keeps its server", "\\\\server\\share\\dir\\doc.ini", 20, "\\\\server\\...\\doc.ini"},
      {"nothing fits", "C:\\a\\b.ini", 2, "..."},
      {"Shift-JIS: separators are characters", sjis, 17, "C:\\...\\\x83\x5c\x83\x74\x83\x67.ini"},
      // Were the 5C of ソ a separator, "C:\...\" + half of ソ would fit.
      {"Shift-JIS: no character cut in two", sjis, 16, "C:\\\x95\x5c\\...\x83\x67.ini"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Shortened(c.path, c.limit), c.want) << c.name;
}

// A report of at most 1,023 bytes still ends with what is said of the
// file: a path too long for it is shortened in its middle, in either
// script, at the separator of the system and never inside a character.
TEST(FailureReport, APathTooLongForTheReportIsShortenedSoThatItsMessageComes) {
  const TCodePage utf8 = TCodePage::ForId(65001);
  std::string path = "/home";
  for (int i = 0; i < 400; ++i) path += "/\xe3\x83\x95older";  // フolder: a three-byte character
  path += "/doc.ini";
  const EFOpenError error(path);
  const struct { const char* name; TReportScript script; std::string ending; } kScripts[] = {
      {"Shift-JIS", TReportScript::kShiftJis, "\x82\xcd\x8a\x4a\x82\xaf\x82\xdc\x82\xb9\x82\xf1.\r\n"},
      {"ASCII", TReportScript::kAscii, " wa akemasen.\r\n"},
  };
  for (const auto& c : kScripts) {
    SCOPED_TRACE(c.name);
    TFailureReport plain, whole;
    FormatFailureReport(plain, error, "linkfix", 0, c.script);
    FormatWholeFailureReport(whole, error, "linkfix", 0, utf8, c.script, '/');
    EXPECT_EQ(plain.size, TFailureReport::kMaxText);  // cut: what is said of the file is lost
    ASSERT_LE(whole.size, TFailureReport::kMaxText);
    EXPECT_GT(whole.size, TFailureReport::kMaxText - 20);  // shortened no more than it must be
    const std::string text(whole.view());
    EXPECT_EQ(text.substr(0, text.find("\r\n")), std::string(plain.view().substr(0, text.find("\r\n"))));
    ASSERT_GE(text.size(), c.ending.size());
    EXPECT_EQ(text.substr(text.size() - c.ending.size()), c.ending);
    // The first folder, the mark, and the folders nearest the file whole.
    const std::string shown(whole.view().substr(whole.verbatim_pos, whole.verbatim_len));
    EXPECT_EQ(shown.substr(0, 13), "/home/.../\xe3\x83\x95") << shown.substr(0, 20);
    EXPECT_EQ(shown.substr(shown.size() - 17), "/\xe3\x83\x95older/doc.ini");
    EXPECT_EQ(shown.find("...", 10), std::string::npos);
  }
  // A report that fits is the plain one.
  const EFOpenError short_error("/home/user/doc.ini");
  TFailureReport plain, whole;
  FormatFailureReport(plain, short_error, "linkfix", 0);
  FormatWholeFailureReport(whole, short_error, "linkfix", 0, utf8, TReportScript::kShiftJis, '/');
  EXPECT_EQ(whole.view(), plain.view());
}

// At the border: a path with which the whole report takes its 1,023 bytes
// is shown whole; one byte more, and it is shortened.
TEST(FailureReport, APathThatJustFitsTheReportStaysWhole) {
  const TCodePage utf8 = TCodePage::ForId(65001);
  const std::size_t kBorder = 929;  // with EFCreateError raised in "linkfix"
  const struct { std::size_t length; bool whole; } kCases[] = {
      {kBorder - 1, true},
      {kBorder, true},
      {kBorder + 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    const std::string path = "/nonexistent-folder/" + std::string(c.length - 28, 'a') + "/doc.ini";
    ASSERT_EQ(path.size(), c.length);
    const EFCreateError error(path);
    TFailureReport plain, whole;
    FormatFailureReport(plain, error, "linkfix", 0);
    FormatWholeFailureReport(whole, error, "linkfix", 0, utf8, TReportScript::kShiftJis, '/');
    // The border is where the plain report takes all its room.
    EXPECT_EQ(plain.size, std::min<std::size_t>(TFailureReport::kMaxText, c.length + TFailureReport::kMaxText - kBorder));
    const std::string_view shown = whole.view().substr(whole.verbatim_pos, whole.verbatim_len);
    if (c.whole) {
      EXPECT_EQ(whole.view(), plain.view());
      EXPECT_EQ(shown, path);
    } else {
      EXPECT_EQ(shown, "/nonexistent-folder/.../doc.ini");
      EXPECT_EQ(whole.view().substr(whole.size - 3), ".\r\n");
    }
  }
}

TEST(FailureReport, APathTooLongForItsLineIsShortenedAndTheRestStays) {
  const TCodePage sjis = TCodePage::ForId(932);
  std::string path = "C:\\";
  for (int i = 0; i < 40; ++i) path += "folder\\";
  path += "doc.ini";
  const EFCreateError error(path);
  TFailureReport plain, fitted;
  FormatFailureReport(plain, error, "linkfix.exe", 0);
  // The path alone is asked about: the words around it can wrap.
  std::size_t limit = 35;
  FormatFittedFailureReport(fitted, error, "linkfix.exe", 0, sjis, AtMost, &limit);
  const std::string shown = Utf8(fitted.view()), first = Utf8(plain.view()).substr(0, shown.find("\r\n") + 2);
  EXPECT_EQ(shown, first + "ファイル C:\\...\\folder\\folder\\folder\\doc.ini を作成できません.\r\n");
  EXPECT_EQ(fitted.view().substr(fitted.verbatim_pos, fitted.verbatim_len), "C:\\...\\folder\\folder\\folder\\doc.ini");
  // A line that fits is left as it is.
  limit = 1000;
  FormatFittedFailureReport(fitted, error, "linkfix.exe", 0, sjis, AtMost, &limit);
  EXPECT_EQ(fitted.view(), plain.view());
  // A message without a path too.
  const EOutOfMemory memory;
  limit = 1;
  FormatFittedFailureReport(fitted, memory, "linkfix.exe", 0, sjis, AtMost, &limit);
  FormatFailureReport(plain, memory, "linkfix.exe", 0);
  EXPECT_EQ(fitted.view(), plain.view());
}

// A native terminal is a Shift-JIS one unless the case names another.
TNativeCharset Native(std::string_view name) {
  std::optional<TNativeCharset> set = TNativeCharset::ForName(name);
  EXPECT_TRUE(set) << name;
  return set.value_or(TNativeCharset());
}

std::string ForTerminal(std::string_view bytes, TTerminalCharset charset, bool is_path,
                        const TNativeCharset& native = Native("SJIS")) {
  char out[256];
  return std::string(out, AppendForTerminal(bytes, charset, native, is_path, out, 0, sizeof out));
}

TEST(TerminalText, PathsAreEscapedWhereTheyWouldActOnTheTerminal) {
  using C = TTerminalCharset;
  const struct { const char* name; std::string_view bytes; C charset; bool is_path; std::string_view want; } kCases[] = {
      {"plain", "/tmp/a b.ini", C::kUtf8, true, "/tmp/a b.ini"},
      {"escape sequence", "/x/\x1b]0;owned\x07.ini", C::kUtf8, true, "/x/\\033]0;owned\\a.ini"},
      {"tab, CR, LF", "a\tb\rc\nd", C::kUtf8, true, "a\\tb\\rc\\nd"},
      {"DEL and backslash", "a\x7f\\b", C::kUtf8, true, "a\\177\\\\b"},
      {"UTF-8 shown", "/tmp/データ", C::kUtf8, true, "/tmp/データ"},
      {"C1 control in UTF-8", "a\xc2\x9b" "b", C::kUtf8, true, "a\\302\\233b"},
      {"invalid UTF-8", "a\xff\x83\x66", C::kUtf8, true, "a\\377\\203f"},
      {"cut UTF-8 sequence", "a\xe3\x83", C::kUtf8, true, "a\\343\\203"},
      {"ASCII terminal", "/tmp/データ", C::kAscii, true, "/tmp/\\343\\203\\207\\343\\203\\274\\343\\202\\277"},
      {"native set passes high bytes", "\x83\x66\x1b", C::kNative, true, "\x83\x66\\033"},
      {"words keep LF, lose CR", "a\r\nb\r\n", C::kUtf8, false, "a\nb\n"},
      {"words keep backslash", "a\\b", C::kUtf8, false, "a\\b"},
      {"words escape other controls", "a\x1b" "b", C::kUtf8, false, "a\\033b"},
      {"foreign words in ASCII", "a\x83\x66", C::kAscii, false, "a\\203f"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ForTerminal(c.bytes, c.charset, c.is_path), c.want) << c.name;
}

TEST(TerminalText, OutputThatDoesNotFitIsCutAtAWholeEscape) {
  char out[6];
  EXPECT_EQ(std::string(out, AppendForTerminal("ab\x1b", TTerminalCharset::kUtf8, Native("SJIS"), true, out,
                                               0, 5)),
            "ab");
  // A double-byte character is not cut in two.
  EXPECT_EQ(std::string(out, AppendForTerminal("ab\x83\x5c", TTerminalCharset::kNative, Native("SJIS"), true,
                                               out, 0, 3)),
            "ab");
}

// In a double-byte terminal (Shift-JIS, GBK, Big5, UHC) a name's second
// bytes that are ASCII punctuation belong to their character: the name is
// shown as typed, and only a backslash of its own is doubled.
TEST(TerminalText, SecondBytesOfDoubleByteCharactersAreNoPunctuation) {
  // The ASCII punctuation bytes that stand second in a character of each
  // code page, after the lead byte 0x81 (a lead byte in all four).
  const struct { unsigned id; const char* charset; std::string_view second; } kCodePages[] = {
      {932, "SJIS", "@[\\]^_`{|}~"},
      {936, "GBK", "@[\\]^_`{|}~"},
      {950, "BIG5", "@[\\]^_`{|}~"},
      {949, "CP949", ""},  // its second bytes are letters and bytes above 0x80
  };
  for (const auto& c : kCodePages) {
    const TNativeCharset cp = Native(c.charset);
    ASSERT_TRUE(SameCodePage(cp.CodePage(), TCodePage::ForId(c.id))) << c.charset;
    for (unsigned p = 0x21; p < 0x7F; ++p) {
      const char punct = static_cast<char>(p);
      if ((p >= '0' && p <= '9') || (p >= 'A' && p <= 'Z') || (p >= 'a' && p <= 'z')) continue;
      SCOPED_TRACE(std::string(c.charset) + " second byte " + std::to_string(p));
      const std::string name = std::string("a\x81") + punct + "b.ini";
      const bool second = c.second.find(punct) != std::string_view::npos;
      // Otherwise the lead byte stands alone: escaped, so that it cannot
      // take the punctuation (or an escape's backslash) as its second byte.
      const std::string lone = punct == '\\' ? "\\\\" : std::string(1, punct);
      EXPECT_EQ(ForTerminal(name, TTerminalCharset::kNative, true, cp), second ? name : "a\\201" + lone + "b.ini");
      // A backslash of its own after the character is doubled.
      EXPECT_EQ(ForTerminal(name + "\\x", TTerminalCharset::kNative, true, cp),
                (second ? name : "a\\201" + lone + "b.ini") + "\\\\x");
    }
  }
  using C = TTerminalCharset;
  const TNativeCharset sjis = Native("SJIS");
  const struct { const char* name; std::string_view bytes; C charset; std::string_view want; } kCases[] = {
      {"ソフト.ini", "\x83\x5c\x83\x74\x83\x67.ini", C::kNative, "\x83\x5c\x83\x74\x83\x67.ini"},
      {"表, a backslash, ソ", "\x95\x5c\\\x83\x5c", C::kNative, "\x95\x5c\\\\\x83\x5c"},
      {"a second byte is not read as a lead", "\x83\x81\x5c", C::kNative, "\x83\x81\\\\"},
      {"a lead byte at the end", "a\x83", C::kNative, "a\\203"},
      {"a lead byte before a control byte", "\x83\x1b", C::kNative, "\\203\\033"},
      {"half-width kana are single bytes", "\xb1\x5c", C::kNative, "\xb1\\\\"},
      // A terminal that shows no Japanese sees every byte above 0x7F
      // escaped: a backslash after one is still doubled, so none is lost.
      {"ASCII terminal", "\x83\x5c", C::kAscii, "\\203\\\\"},
      {"UTF-8 terminal", "\x83\x5c", C::kUtf8, "\\203\\\\"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ForTerminal(c.bytes, c.charset, true, sjis), c.want) << c.name;
  EXPECT_TRUE(SameCodePage(Native("shift_jis").CodePage(), TCodePage::ForId(932))) << "shift_jis";
  EXPECT_TRUE(SameCodePage(Native("gb18030").CodePage(), TCodePage::ForId(936))) << "gb18030";
  EXPECT_TRUE(SameCodePage(Native("Big5-HKSCS").CodePage(), TCodePage::ForId(950))) << "Big5-HKSCS";
}

// Each native set shows the characters it has and nothing else: a C1
// control (CSI 0x9B, OSC 0x9D), a byte no character of the set begins with
// and a character cut short are escaped, so that a name cannot act on the
// terminal nor make it take the bytes after it for part of a character.
TEST(TerminalText, EachNativeSetShowsOnlyItsOwnCharacters) {
  const std::string_view c1_name = "x\x9b" "31mRED\x9d" "0;pwned\x07.ini";
  const std::string_view c1_shown = "x\\23331mRED\\2350;pwned\\a.ini";
  const struct { const char* charset; std::string_view bytes; std::string_view want; } kCases[] = {
      {"eucJP", c1_name, c1_shown},
      {"eucJP", "\xa4\xa2.ini", "\xa4\xa2.ini"},                      // あ
      {"eucJP", "\x8e\xb1\x8f\xb0\xa1", "\x8e\xb1\x8f\xb0\xa1"},  // half-width ｱ, a JIS X 0212 character
      {"eucJP", "\x8e\xe0", "\\216\\340"},                          // SS2 before no kana
      {"eucJP", "\x8f\xb0", "\\217\\260"},                          // SS3 cut short
      {"eucJP", "\xa4" "a\xa0\xff", "\\244a\\240\\377"},
      {"EUC-JP", "\xa4\x5c", "\\244\\\\"},  // no second byte in ASCII: the backslash is one
      {"SJIS", c1_name, c1_shown},
      {"SJIS", "a\x80\xa0\xfd\xfe\xff.ini", "a\\200\\240\\375\\376\\377.ini"},
      {"SJIS", "\xa1\xdf\x83\x80\x81\xfc", "\xa1\xdf\x83\x80\x81\xfc"},
      {"CP932", "\x81\xfd", "\\201\\375"},
      {"GBK", "\x80\x81\x40\xff", "\\200\x81\x40\\377"},
      {"GB18030", "\x81\x30\x81\x30\x81\x30" "A", "\x81\x30\x81\x30\\201" "0A"},
      {"BIG5", "\xa4\x40\xa4\x80\xff", "\xa4\x40\\244\\200\\377"},
      {"UHC", "\xb0\xa1\x80\xff", "\xb0\xa1\\200\\377"},
      {"eucKR", "\xb0\xa1\x8e\xb1", "\xb0\xa1\\216\\261"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(ForTerminal(c.bytes, TTerminalCharset::kNative, true, Native(c.charset)), c.want) << c.charset;
  // No C1 control shows alone in any of them.
  for (const char* charset : {"eucJP", "ujis", "SJIS", "GBK", "GB18030", "BIG5", "UHC", "eucKR", "EUC-CN"}) {
    for (unsigned b = 0x80; b < 0xA0; ++b) {
      // ";" is the second byte of no character in any of them.
      const std::string name = std::string("a") + static_cast<char>(b) + ";";
      EXPECT_EQ(ForTerminal(name, TTerminalCharset::kNative, true, Native(charset)),
                "a\\" + std::to_string(b >> 6) + std::to_string((b >> 3) & 7) + std::to_string(b & 7) + ";")
          << charset << " " << b;
    }
  }
  // A set without a table: every byte from 0x80 up is escaped.
  for (const char* charset : {"ISO-2022-JP", "ISO-8859-1", "KOI8-R", "UTF-8", ""})
    EXPECT_FALSE(TNativeCharset::ForName(charset)) << charset;
  EXPECT_EQ(ForTerminal("\xa4\xa2\x9b" "A\x83\x5c", TTerminalCharset::kNative, true, TNativeCharset()),
            "\\244\\242\\233A\\203\\\\");
}

TEST(TerminalText, CharsetOfTheLocaleName) {
  EXPECT_EQ(CharsetOfLocale("ja_JP.UTF-8"), "UTF-8");
  EXPECT_EQ(CharsetOfLocale("de_DE.ISO-8859-1@euro"), "ISO-8859-1");
  EXPECT_EQ(CharsetOfLocale("C"), "");
}

}  // namespace
}  // namespace linkfix
