// The text form: how file bytes become sections and lines, and the fixed
// layout they are saved in.
#include <gtest/gtest.h>

#include "test_util.h"

namespace linkfix {
namespace {

using test::Parse;

// Each case: the file's bytes and the text the document saves as.
TEST(IniText, LoadThenSaveNormalises) {
  const struct { const char* name; std::string_view in, saved; } kCases[] = {
      {"empty file", "", ""},
      {"blank lines and comments only", "\r\n  \n;c\r\n\t;x\n", ""},
      {"LF alone", "[a]\nk=v\n", "[a]\r\nk=v\r\n\r\n"},
      {"CR alone", "[a]\rk=v\r", "[a]\r\nk=v\r\n\r\n"},
      {"LF CR is two breaks", "[a]\n\rk=v", "[a]\r\nk=v\r\n\r\n"},
      {"last line without a break", "[a]\r\nk=v", "[a]\r\nk=v\r\n\r\n"},
      {"blanks trimmed everywhere", "  [ a b ]  \r\n\t k  =  v w \t\r\n", "[a b]\r\nk=v w\r\n\r\n"},
      {"control bytes trimmed, Ctrl-Z at the end", "[a]\r\n\x01k=v\x1f\r\n\x1a", "[a]\r\nk=v\r\n\r\n"},
      {"lines before the first header dropped", "k=v\r\nfree text\r\n[a]\r\nx=1\r\n", "[a]\r\nx=1\r\n\r\n"},
      {"comment only at the start", "[a]\r\n;gone\r\nk=v;kept\r\n  ; gone too\r\n", "[a]\r\nk=v;kept\r\n\r\n"},
      {"# starts no comment", "[a]\r\n#k=v\r\n", "[a]\r\n#k=v\r\n\r\n"},
      {"split at the first =", "[a]\r\nk = b = c\r\n", "[a]\r\nk=b = c\r\n\r\n"},
      {"empty key name", "[a]\r\n = v\r\n", "[a]\r\n=v\r\n\r\n"},
      {"empty value", "[a]\r\nk =  \r\n", "[a]\r\nk=\r\n\r\n"},
      {"keyless line kept", "[a]\r\n  just text  \r\n", "[a]\r\njust text\r\n\r\n"},
      {"empty section name", "[   ]\r\nk=v\r\n", "[]\r\nk=v\r\n\r\n"},
      // The save writes "[]" for the empty name: it must read back as a header.
      {"[] is a header", "[a]\r\nk=1\r\n[]\r\nk=2\r\n", "[a]\r\nk=1\r\n\r\n[]\r\nk=2\r\n\r\n"},
      {"[ without ] is a line", "[a]\r\n[b\r\n[c = d\r\n", "[a]\r\n[b\r\n[c=d\r\n\r\n"},
      {"[ without ] before any header is dropped", "[b\r\n[a]\r\n", "[a]\r\n\r\n"},
      {"lone [ is no header", "[a]\r\n[\r\n", "[a]\r\n[\r\n\r\n"},
      {"doubled brackets keep the inner pair", "[[a]]\r\n", "[[a]]\r\n\r\n"},
      {"repeated sections and keys kept", "[a]\r\nk=1\r\nK=2\r\n[A]\r\nk=3\r\n",
       "[a]\r\nk=1\r\nK=2\r\n\r\n[A]\r\nk=3\r\n\r\n"},
      {"section without lines", "[a]\r\n[b]\r\n", "[a]\r\n\r\n[b]\r\n\r\n"},
      {"letter case kept", "[MiXed]\r\nKeY=VaLuE\r\n", "[MiXed]\r\nKeY=VaLuE\r\n\r\n"},
      {"full-width space is not trimmed", "[a]\r\n\x81\x40k=v\x81\x40\r\n", "[a]\r\n\x81\x40k=v\x81\x40\r\n\r\n"},
      {"Shift-JIS passes through", "[\x90\xdd\x92\xe8]\r\n\x96\xbc\x91\x4f=\x92\x6c\r\n",
       "[\x90\xdd\x92\xe8]\r\n\x96\xbc\x91\x4f=\x92\x6c\r\n\r\n"},
      // The header test looks at the last byte alone: a character whose
      // second byte is 0x5D ends the header.
      {"trail byte 5D ends a header", "[\x83\x5D\r\nk=v\r\n", "[\x83]\r\nk=v\r\n\r\n"},
      // Lines are joined in place: CR LF where the break leaves room, else LF.
      {"mixed breaks in one section", "[a]\r\nk=1\r\nj=2\nz=3\r\ny=4\r\n[b]\r\nq=1\r\n",
       "[a]\r\nk=1\r\nj=2\r\nz=3\r\ny=4\r\n\r\n[b]\r\nq=1\r\n\r\n"},
      {"trimmed blanks make room for CR LF", "[a]\nk = 1\nj =2\nz=3\n", "[a]\r\nk=1\r\nj=2\r\nz=3\r\n\r\n"},
      {"high bytes and DEL are not trimmed", "[a]\r\n\x7fk=v\xff\r\n", "[a]\r\n\x7fk=v\xff\r\n\r\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(DocumentText(*Parse(c.in)), c.saved) << c.name;
}

TEST(IniText, LinesKeepTheirKindAndOrder) {
  auto doc = Parse("x=0\r\n[one]\r\nb = 2\r\nfree\r\na=1\r\n[two]\r\n[one]\r\nc=3\r\n");
  EXPECT_EQ(test::ShapeOf(*doc), (test::Shape{{"one", {"b=2", "free", "a=1"}}, {"two", {}}, {"one", {"c=3"}}}));
}

TEST(IniText, SaveLayoutHasTheDocumentedSize) {
  TIniDocumentPtr doc_ptr = ParseDocument("", test::Sjis());
  TIniDocument& doc = *doc_ptr;
  WriteNumber(doc, "RerederurIvad", "Links", 0);
  EXPECT_EQ(DocumentText(doc), "[RerederurIvad]\r\nLinks=0\r\n\r\n");
  EXPECT_EQ(DocumentText(doc).size(), 28u);
}

TEST(IniText, SavedTextLoadsAndSavesToTheSameBytes) {
  std::string messy = test::Fixture("messy.ini");
  ASSERT_FALSE(messy.empty());
  std::string once = DocumentText(*Parse(messy));
  auto again = Parse(once);
  EXPECT_EQ(test::ShapeOf(*again), test::ShapeOf(*Parse(messy)));
  EXPECT_EQ(DocumentText(*again), once);
}

// The parse rewrites lines inside the file's own buffer; long lines, many
// blanks and lines that grow no slack must still come out whole.
TEST(IniText, InPlaceNormalisationKeepsLongLines) {
  std::string big = "[s]\n" + std::string(300, 'k') + " \t= " + std::string(70000, 'v') + "\n";
  for (int i = 0; i < 200; ++i) big += std::string(129 + i, 'a' + static_cast<char>(i % 26)) + "\r";
  auto doc = Parse(big);
  auto lines = SectionLines(*doc, FirstSection(*doc));
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines[0], std::string(300, 'k') + "=" + std::string(70000, 'v'));
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(lines[static_cast<std::size_t>(i) + 1], std::string(129 + static_cast<std::size_t>(i), 'a' + static_cast<char>(i % 26)));
}

}  // namespace
}  // namespace linkfix
