// The error kinds: names, messages (Shift-JIS, the path byte for byte) and
// the hierarchy the failure report relies on; the program's texts as a
// person reads them.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "app/messages.h"
#include "ini/errors.h"
#include "text_util.h"

namespace linkfix {
namespace {

using test::Utf8;

TEST(Errors, KindsCarryTheirNamesAndMessages) {
  const std::string path = "C:\\\x83\x66\x81\x5b\x83\x5e\\a b.ini";  // a Shift-JIS folder name
  const std::string shown = "C:\\データ\\a b.ini";
  const struct { const Exception& e; const char* kind; std::string message; } kCases[] = {
      {EFOpenError(path), "EFOpenError", "ファイル " + shown + " は開けません"},
      {EFCreateError(path), "EFCreateError", "ファイル " + shown + " を作成できません"},
      {EWriteError(), "EWriteError", "ストリームへの書き込みエラー"},
      {EOutOfMemory(), "EOutOfMemory", "メモリが足りません"},
      {EFormatError(path), "EFormatError", "ファイル " + shown + " の形式が正しくありません"},
      {EFChangedError(path), "EFChangedError", "ファイル " + shown + " は読み込んだ後で変更されました"},
      // Where a copy of the old bytes was left, the message names the copy;
      // where none could be, the document.
      {EFDamagedError(path, "doc.ini"), "EFDamagedError",
       "保存の途中で失敗し、文書が壊れているかもしれません。元の内容は " + shown + " にあります"},
      {EFDamagedError("", path), "EFDamagedError", "ファイル " + shown + " は保存の途中で失敗し、壊れているかもしれません"},
      {EJournalFoundError(path), "EJournalFoundError",
       "前回の保存が途中で終わっているため、何も変更しません。元の内容は " + shown + " にあります"},
      {ENotDurableError(path), "ENotDurableError",
       "ファイル " + shown + " を保存しましたが、停電などの際には元に戻るおそれがあります"},
      {EJournalLeftError(path), "EJournalLeftError", "保存しましたが、元の内容の写し " + shown + " を消せませんでした"},
  };
  for (const auto& c : kCases) {
    EXPECT_STREQ(c.e.KindName(), c.kind);
    EXPECT_EQ(Utf8(c.e.Message()), c.message) << c.kind;
    if (c.e.VerbatimLen() != 0) {
      EXPECT_EQ(c.e.Message().substr(c.e.VerbatimPos(), c.e.VerbatimLen()), path);
    }
  }
}

// The constants are generated from one readable list; this is the check
// that the Shift-JIS bytes say what was meant, and that every text has an
// ASCII form for a terminal without Japanese.
TEST(Errors, TheProgramsTextsReadAsMeant) {
  const struct { std::string_view constant; const char* text; } kTexts[] = {
      {messages::kInstruction, "修正するファイルをEXEファイルのアイコンにドロップしてください"},
      {messages::kCompletion, "修正が終わりました"},
      {messages::kPutRight, "途中で終わっていた前回の保存を取り消し、元の内容に戻しました"},
      {messages::kFailureTitle, "アプリケーション エラー"},
      {messages::kInModule, " がモジュール "},
      {messages::kAt, " の "},
      {messages::kOccurred, " で発生しました。"},
      {messages::kWindowError, "ウィンドウを作成できません"},
      {messages::kOpenError, "ファイル %s は開けません"},
      {messages::kCreateError, "ファイル %s を作成できません"},
      {messages::kWriteError, "ストリームへの書き込みエラー"},
      {messages::kOutOfMemory, "メモリが足りません"},
      {messages::kFormatError, "ファイル %s の形式が正しくありません"},
      {messages::kChangedError, "ファイル %s は読み込んだ後で変更されました"},
      {messages::kDamagedError, "保存の途中で失敗し、文書が壊れているかもしれません。元の内容は %s にあります"},
      {messages::kLostError, "ファイル %s は保存の途中で失敗し、壊れているかもしれません"},
      {messages::kJournalFound, "前回の保存が途中で終わっているため、何も変更しません。元の内容は %s にあります"},
      {messages::kNotDurable, "ファイル %s を保存しましたが、停電などの際には元に戻るおそれがあります"},
      {messages::kJournalLeft, "保存しましたが、元の内容の写し %s を消せませんでした"},
      {messages::kCheckNothing, "修正の必要はありません。"},
      {messages::kCheckLinks, "修正でリンク %d 件を除き、%d 件を残します。"},
      {messages::kCheckCount, "リンク数を %d にします。"},
      {messages::kCheckForm, "テキストの形式が変わります。"},
      {messages::kCheckTable, "リンク表の書き方が変わります。"},
      {messages::kNoFile, "ファイル %s がありません"},
      {messages::kClosing, "文書 %d 件のうち、%d 件を修正し、%d 件は失敗しました。"},
  };
  for (const auto& t : kTexts) EXPECT_EQ(Utf8(t.constant), t.text);
  EXPECT_EQ(Utf8(messages::kUsage).rfind("使い方: linkfix [--gui] [ファイル...]\n", 0), 0u);

  EXPECT_EQ(std::size(messages::kAsciiForms), std::size(kTexts) + 1);
  for (const auto& form : messages::kAsciiForms) {
    EXPECT_FALSE(form.ascii.empty()) << Utf8(form.text);
    for (char c : form.ascii) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << form.ascii;
    // A path goes where the text has one.
    EXPECT_EQ(form.text.find("%s") == std::string_view::npos, form.ascii.find("%s") == std::string_view::npos)
        << form.ascii;
    // And as many numbers.
    auto numbers = [](std::string_view s) {
      std::size_t n = 0;
      for (std::size_t at = s.find("%d"); at != std::string_view::npos; at = s.find("%d", at + 2)) ++n;
      return n;
    };
    EXPECT_EQ(numbers(form.text), numbers(form.ascii)) << form.ascii;
  }
}

// Where a call of the system failed, the error keeps its number and the
// file the failure concerns: the document for a write into it, whichever
// file the message names.
TEST(Errors, TheSystemsReasonNamesTheFileItConcerns) {
  const struct { const Exception& e; int number; std::string_view path; } kCases[] = {
      {EFCreateError("a.ini", EACCES), EACCES, "a.ini"},
      {EFOpenError("a.ini"), 0, "a.ini"},
      {EWriteError(ENOSPC, "doc.ini"), ENOSPC, "doc.ini"},
      {EWriteError(), 0, ""},
      {EFDamagedError("journal", "doc.ini", EIO), EIO, "doc.ini"},
      {EJournalLeftError("journal", EPERM), EPERM, "journal"},
      {ENotDurableError("doc.ini", EIO), EIO, "doc.ini"},
      {EOutOfMemory(), ENOMEM, ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.e.SystemError(), c.number) << c.e.KindName();
    EXPECT_EQ(c.e.SystemErrorPath(), c.path) << c.e.KindName();
  }
}

TEST(Errors, HierarchyMatchesTheKinds) {
  EFOpenError open("p");
  EFCreateError create("p");
  EWriteError write;
  EOutOfMemory memory;
  EXPECT_NE(dynamic_cast<const EStreamError*>(static_cast<const Exception*>(&open)), nullptr);
  EXPECT_NE(dynamic_cast<const EStreamError*>(static_cast<const Exception*>(&create)), nullptr);
  EXPECT_NE(dynamic_cast<const EFilerError*>(static_cast<const Exception*>(&write)), nullptr);
  EXPECT_NE(dynamic_cast<const EStreamError*>(static_cast<const Exception*>(&write)), nullptr);
  EXPECT_NE(dynamic_cast<const EHeapException*>(static_cast<const Exception*>(&memory)), nullptr);
  EXPECT_EQ(dynamic_cast<const EStreamError*>(static_cast<const Exception*>(&memory)), nullptr);
  EFDamagedError damaged("copy", "doc");
  EXPECT_NE(dynamic_cast<const EFilerError*>(static_cast<const Exception*>(&damaged)), nullptr);
  // A run that saved but cannot promise it lasts, or left its journal, ends
  // as a failed write does (status 1); a journal found stops it as a stream
  // error before anything is written.
  ENotDurableError not_durable("doc");
  EJournalLeftError left("copy");
  EJournalFoundError found("copy");
  EXPECT_NE(dynamic_cast<const EFilerError*>(static_cast<const Exception*>(&not_durable)), nullptr);
  EXPECT_NE(dynamic_cast<const EFilerError*>(static_cast<const Exception*>(&left)), nullptr);
  EXPECT_NE(dynamic_cast<const EStreamError*>(static_cast<const Exception*>(&found)), nullptr);
}

// Distinct bodies, so that the compiler cannot merge the two functions.
[[gnu::noinline]] Exception* RaiseHere() { return new EWriteError(); }
[[gnu::noinline]] Exception* RaiseThere(volatile int* sink) {
  *sink = 1;
  return new EFOpenError("x");
}

TEST(Errors, TwoRaiseSitesGiveTwoPlaces) {
  volatile int sink = 0;
  std::unique_ptr<Exception> a(RaiseHere()), b(RaiseThere(&sink)), c(RaiseHere());
  EXPECT_NE(a->Place(), 0u);
  EXPECT_NE(a->Place(), b->Place());
  EXPECT_EQ(a->Place(), c->Place());
}

}  // namespace
}  // namespace linkfix
