// Finding, reading, writing and removing sections and keys.
#include <gtest/gtest.h>

#include <climits>

#include "test_util.h"

namespace linkfix {
namespace {

using test::Parse;
using test::Shape;
using test::ShapeOf;

TEST(IniLookup, LetterCaseIsIgnoredAndKeptAsWritten) {
  auto doc = Parse("[rerederurivad]\r\nfirst=x\r\nLINKS=3\r\nlast=y\r\n");
  EXPECT_EQ(ReadNumber(*doc, "RerederurIvad", "Links", 0), 3);
  WriteNumber(*doc, "RerederurIvad", "Links", 2);
  EXPECT_EQ(ShapeOf(*doc), (Shape{{"rerederurivad", {"first=x", "Links=2", "last=y"}}}));
}

TEST(IniLookup, RepeatedSectionsResolveToTheLast) {
  auto doc = Parse("[S]\r\nk=1\r\n[mid]\r\n[s]\r\nk=2\r\n");
  EXPECT_EQ(ReadValue(*doc, "S", "k", "-"), "2");
  WriteValue(*doc, "S", "k", "two");
  EXPECT_EQ(ShapeOf(*doc), (Shape{{"S", {"k=1"}}, {"mid", {}}, {"s", {"k=two"}}}));
  RemoveSection(*doc, "S");
  EXPECT_EQ(ReadValue(*doc, "s", "k", "-"), "1");
  WriteValue(*doc, "S", "k", "one");
  RemoveSection(*doc, "S");
  EXPECT_EQ(ShapeOf(*doc), (Shape{{"mid", {}}}));
  WriteValue(*doc, "S", "new", "v");
  EXPECT_EQ(ShapeOf(*doc), (Shape{{"mid", {}}, {"S", {"new=v"}}}));
}

TEST(IniLookup, OnlyTheFoundSectionIsConsulted) {
  auto doc = Parse("[s]\r\nonly=early\r\n[s]\r\nother=1\r\n");
  EXPECT_EQ(ReadValue(*doc, "s", "only", "default"), "default");
}

TEST(IniLookup, RepeatedKeysResolveToTheLast) {
  auto doc = Parse("[s]\r\nk=1\r\nK=2\r\nz=3\r\n");
  EXPECT_EQ(ReadValue(*doc, "s", "k", ""), "2");
  WriteValue(*doc, "s", "k", "new");
  EXPECT_EQ(ShapeOf(*doc), (Shape{{"s", {"k=1", "k=new", "z=3"}}}));
}

TEST(IniLookup, ValuesAndDefaults) {
  auto doc = Parse("[s]\r\nempty=\r\neq=b=c\r\nnum= 0x10\r\nbad=12abc\r\n=e\r\nkeyless\r\n");
  EXPECT_EQ(ReadValue(*doc, "s", "empty", "d"), "");
  EXPECT_EQ(ReadNumber(*doc, "s", "empty", 9), 9);
  EXPECT_EQ(ReadValue(*doc, "s", "eq", ""), "b=c");
  EXPECT_EQ(ReadNumber(*doc, "s", "num", 0), 16);  // the blank after "=" was trimmed on load
  EXPECT_EQ(ReadNumber(*doc, "s", "bad", -1), -1);
  EXPECT_EQ(ReadValue(*doc, "s", "", "d"), "e");
  EXPECT_EQ(ReadValue(*doc, "s", "keyless", "d"), "d");
  EXPECT_EQ(ReadValue(*doc, "none", "k", "d"), "d");
  EXPECT_EQ(ReadNumber(*doc, "none", "k", 5), 5);
}

TEST(IniLookup, NamesAreComparedWithoutTrimming) {
  auto doc = Parse("[Link01]\r\nk=1\r\n[s]\r\n k2=2\r\n");
  EXPECT_EQ(ReadValue(*doc, "Link1", "k", "d"), "d");
  EXPECT_EQ(ReadValue(*doc, " Link01", "k", "d"), "d");
  EXPECT_EQ(ReadValue(*doc, "s", " k2", "d"), "d");
  EXPECT_EQ(ReadValue(*doc, "s", "k2", "d"), "2");
  RemoveSection(*doc, "Link1");
  EXPECT_EQ(SectionCount(*doc), 2u);
}

TEST(IniLookup, WritesAppendAfterKeylessLines) {
  auto doc = Parse("[s]\r\na=1\r\nfree text\r\n[t]\r\n");
  WriteValue(*doc, "s", "b", "2");
  WriteValue(*doc, "s", "a", "3");
  WriteValue(*doc, "new", "k", "v");
  EXPECT_EQ(ShapeOf(*doc), (Shape{{"s", {"a=3", "free text", "b=2"}}, {"t", {}}, {"new", {"k=v"}}}));
}

TEST(IniLookup, KeyWithEqualsNeverMatches) {
  TIniDocumentPtr doc_ptr = ParseDocument("", test::Sjis());
  TIniDocument& doc = *doc_ptr;
  WriteValue(doc, "s", "a=b", "1");
  WriteValue(doc, "s", "a=b", "2");
  EXPECT_EQ(ShapeOf(doc), (Shape{{"s", {"a=b=1", "a=b=2"}}}));
  EXPECT_EQ(ReadValue(doc, "s", "a", ""), "b=2");
}

TEST(IniLookup, ShiftJisNamesFoldAsCharacters) {
  // Full-width "ａ" (82 81) matches full-width "Ａ" (82 60); the katakana
  // "ッ" (83 62) does not match "ツ"-like 83 42, whose second byte is "B".
  auto doc = Parse("[\x82\x81]\r\n\x83\x62=1\r\n");
  EXPECT_EQ(ReadValue(*doc, "\x82\x60", "\x83\x62", "d"), "1");
  EXPECT_EQ(ReadValue(*doc, "\x82\x60", "\x83\x42", "d"), "d");
  // Under 1252 every byte is a letter of its own, so 62 folds to 42.
  auto latin = Parse("[s]\r\n\x83\x62=1\r\n", TCodePage::ForId(1252));
  EXPECT_EQ(ReadValue(*latin, "s", "\x83\x42", "d"), "1");
}

TEST(IniLookup, StrayLeadByteBeforeEqualsIsNoSeparator) {
  // Loaded as key "\x82" and value "=v": the lookup sees the first "=" as a
  // trail byte, so the key is "\x82=" and the value "v".
  auto doc = Parse("[s]\r\n\x82 = =v\r\n");
  EXPECT_EQ(ShapeOf(*doc), (Shape{{"s", {"\x82==v"}}}));
  EXPECT_EQ(ReadValue(*doc, "s", "\x82=", "d"), "v");
  EXPECT_EQ(ReadValue(*doc, "s", "\x82", "d"), "d");
  auto latin = Parse("[s]\r\n\x82 = =v\r\n", TCodePage::ForId(1252));
  EXPECT_EQ(ReadValue(*latin, "s", "\x82", "d"), "=v");
}

TEST(IniLookup, NumbersRoundTripThroughTheDocument) {
  TIniDocumentPtr doc_ptr = ParseDocument("", test::Sjis());
  TIniDocument& doc = *doc_ptr;
  for (std::int32_t v : {INT32_MIN, -1, 0, 1, INT32_MAX}) {
    WriteNumber(doc, "s", "n", v);
    EXPECT_EQ(ReadNumber(doc, "s", "n", 42), v);
  }
  EXPECT_EQ(ShapeOf(doc), (Shape{{"s", {"n=2147483647"}}}));
}

// The index must agree with the lookup rules through any mix of edits.
TEST(IniLookup, IndexStaysInStepThroughManyEdits) {
  TIniDocumentPtr doc_ptr = ParseDocument("", test::Sjis());
  TIniDocument& doc = *doc_ptr;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5000; ++i) WriteNumber(doc, "Sec" + std::to_string(i % 2500), "k", i);
    for (int i = 0; i < 2500; i += 2) RemoveSection(doc, "SEC" + std::to_string(i));
  }
  // Odd sections are rewritten in place each round; even ones come and go.
  EXPECT_EQ(SectionCount(doc), 1250u);
  for (int i = 0; i < 2500; ++i) {
    std::int32_t want = i % 2 ? 2500 + i : -1;
    ASSERT_EQ(ReadNumber(doc, "sec" + std::to_string(i), "k", -1), want) << i;
  }
}

TEST(IniLookup, FoundSectionExposesItsLines) {
  auto doc = Parse("[a]\r\nk=1\r\n");
  TSectionId s = FindSection(*doc, "A");
  ASSERT_NE(s, kNoSection);
  EXPECT_EQ(SectionName(*doc, s), "a");
  EXPECT_EQ(FindValue(*doc, s, "K"), std::optional<std::string_view>("1"));
  EXPECT_EQ(FindSection(*doc, "b"), kNoSection);
}

}  // namespace
}  // namespace linkfix
