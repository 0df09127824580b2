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

// A moved section is what AppendSection with its lines and RemoveSection
// give, whatever held its lines: the loaded bytes (in the saved form or
// not, at the text's end), the arena (written or appended), or another
// moved section. It is then found by its new name, and takes edits.
TEST(IniLookup, MovedSectionIsTheAppendedCopy) {
  const std::string text =
      "[clean]\r\nk=1\r\n; gone\r\n\r\n[clean]\r\nk=2\r\nv=x=y\r\n\r\n[messy]\r\n k = 3 \nlone\r\n[t]\r\n"
      "[end]\r\nk=4\r\nlast\r\n\r\n";
  using TPrepare = void (*)(TIniDocument&);
  const struct {
    const char* name;
    const char* source;
    TPrepare prepare;
  } kCases[] = {
      {"loaded, saved form", "clean", [](TIniDocument&) {}},
      {"loaded, other form", "messy", [](TIniDocument&) {}},
      {"loaded, text's end", "end", [](TIniDocument&) {}},
      {"loaded, written", "clean", [](TIniDocument& d) { WriteValue(d, "clean", "w", "1"); }},
      {"appended", "new", [](TIniDocument& d) { AppendSection(d, "new", {"a=1", "b"}); }},
      {"moved before", "moved", [](TIniDocument& d) { MoveSection(d, FindSection(d, "end"), "moved"); }},
  };
  for (const auto& c : kCases) {
    auto doc = Parse(text);
    c.prepare(*doc);
    const TSectionId from = FindSection(*doc, c.source);
    const std::vector<std::string> lines = SectionLines(*doc, from);
    // The model: the document without the section, then its lines as a
    // new last section.
    auto without = Parse(text);
    c.prepare(*without);
    RemoveSection(*without, c.source);
    std::string want = DocumentText(*without) + "[Dest]\r\n";
    for (const std::string& line : lines) want += line + "\r\n";
    want += "\r\n";

    const TSectionId to = MoveSection(*doc, from, "Dest");
    EXPECT_EQ(DocumentText(*doc), want) << c.name;
    EXPECT_EQ(FindSection(*doc, "dest"), to) << c.name;
    EXPECT_EQ(SectionLines(*doc, to), lines) << c.name;
    auto model = Parse(want);
    for (TIniDocument* d : {doc.get(), model.get()}) {
      WriteValue(*d, "dest", "k", "9");
      WriteValue(*d, "dest", "added", "a");
    }
    EXPECT_EQ(DocumentText(*doc), DocumentText(*model)) << c.name << ", written after";
  }
}

// The lines' saved text is handed out only where the loaded bytes hold it.
TEST(IniLookup, SavedLinesTextIsTheLoadedBytesInTheSavedForm) {
  auto doc = Parse("[a]\r\nk=1\r\n\r\n[b]\r\nk = 1\r\n\r\n[c]\r\nk=1\r\n[d]\r\n\r\n[e]\r\nk=1\r\n\r\n");
  auto saved = [&](std::string_view name) { return SavedLinesText(*doc, FindSection(*doc, name)); };
  EXPECT_EQ(saved("a"), std::optional<std::string_view>("k=1\r\n\r\n"));
  EXPECT_EQ(saved("b"), std::nullopt);  // blanks around "="
  EXPECT_EQ(saved("c"), std::nullopt);  // no empty line
  EXPECT_EQ(saved("d"), std::optional<std::string_view>("\r\n"));
  EXPECT_EQ(saved("e"), std::optional<std::string_view>("k=1\r\n\r\n"));
  MoveSection(*doc, FindSection(*doc, "a"), "moved");
  EXPECT_EQ(saved("moved"), std::optional<std::string_view>("k=1\r\n\r\n"));
  WriteValue(*doc, "moved", "k", "1");
  WriteValue(*doc, "e", "k", "1");
  AppendSection(*doc, "new", {"k=1"});
  for (std::string_view name : {"moved", "e", "new"}) EXPECT_EQ(saved(name), std::nullopt) << name;
}

// Keys the load notes are found as the lines say, in every section form:
// the noted values must be what reading the lines gives, for the noted
// keys and for other keys; a section is told to hold only the keys only
// where its lines are those keys, once each, in order and as spelled.
TEST(IniLookup, NotedValuesAreWhatTheLinesSay) {
  const std::string_view keys[] = {"Ab", "c", "D"};
  // Whether the section holds only the keys, and where that must be known:
  // where its header and lines are in the saved form, or nowhere for sure
  // (not in the saved form, or a value other than the last too long to
  // keep in the section's record).
  enum TOnly { kNo, kSavedForm, kTrueIfKnown };
  const struct { const char* name; std::string body; TOnly only; } kCases[] = {
      {"only the keys", "Ab=1\r\nc=2\r\nD=3\r\n", kSavedForm},
      {"only the keys, blanks and LF ends", " Ab = 1 \nc=2\nD=3", kTrueIfKnown},
      {"a comment among them", "Ab=1\r\n;x\r\nc=2\r\nD=3\r\n", kTrueIfKnown},
      {"another letter case", "AB=1\r\nc=2\r\nD=3\r\n", kNo},
      {"another order", "c=2\r\nAb=1\r\nD=3\r\n", kNo},
      {"one missing", "Ab=1\r\nc=2\r\n", kNo},
      {"one twice", "Ab=1\r\nc=2\r\nD=3\r\nc=4\r\n", kNo},
      {"another key after", "Ab=1\r\nc=2\r\nD=3\r\nx=4\r\n", kNo},
      {"a keyless line", "Ab=1\r\nc=2\r\nfree\r\nD=3\r\n", kNo},
      {"empty values", "Ab=\r\nc=\r\nD=\r\n", kSavedForm},
      {"none of the keys", "x=1\r\n", kNo},
      {"no lines", "", kNo},
      {"a name that is a key with its separator", "Ab==1\r\nc\x81=2\r\nD =3=4\r\n", kNo},
      {"a stray lead byte before the separator", "c\x81=9\r\nAb\x81=2\r\nD=3\r\n", kNo},
      // The borders of the small notes, beyond which they are kept apart
      // as far ones: a value 254 to 256 bytes from the end of the name
      // (after its "]" and CR LF), or as long; the first key's value 253
      // and 254 bytes long (254 is the mark of far notes there).
      {"the first value 253 bytes long", "c=2\r\nAb=" + test::Letters(253) + "\r\nx=1\r\n", kNo},
      {"the first value 254 bytes long", "c=2\r\nAb=" + test::Letters(254) + "\r\nx=1\r\n", kNo},
      {"a value 254 bytes away", "x=" + test::Letters(244) + "\r\nAb=" + test::Letters(5) + "\r\n", kNo},
      {"a value 255 bytes away", "x=" + test::Letters(245) + "\r\nAb=" + test::Letters(5) + "\r\n", kNo},
      {"a value 256 bytes away", "x=" + test::Letters(246) + "\r\nAb=" + test::Letters(5) + "\r\n", kNo},
      {"a value 254 bytes long", "Ab=1\r\nc=2\r\nD=" + test::Letters(254) + "\r\n", kSavedForm},
      {"a value 255 bytes long", "Ab=1\r\nc=2\r\nD=" + test::Letters(255) + "\r\n", kSavedForm},
      {"a value 256 bytes long", "Ab=1\r\nc=" + test::Letters(256) + "\r\nD=3\r\n", kTrueIfKnown},
      // A section of the keys alone in the saved form keeps its values'
      // lengths in its record, but for the last: up to 15 bytes each.
      {"only, values 15 bytes long", "Ab=" + test::Letters(15) + "\r\nc=" + test::Letters(15) + "\r\nD=3\r\n", kSavedForm},
      {"only, a value 16 bytes long", "Ab=" + test::Letters(16) + "\r\nc=2\r\nD=3\r\n", kTrueIfKnown},
      {"only, the second 16 bytes long", "Ab=1\r\nc=" + test::Letters(16) + "\r\nD=3\r\n", kTrueIfKnown},
      {"only, the last 300 bytes long", "Ab=1\r\nc=2\r\nD=" + test::Letters(300) + "\r\n", kSavedForm},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The section before another, and last; its header and lines in the
    // saved form and out of it.
    const std::string texts[] = {"[s]\r\n" + c.body + "\r\n[t]\r\nAb=9\r\n", "[s]\r\n" + c.body + "\r\n",
                                 " [ s ]\n" + c.body};
    for (const std::string& text : texts) {
      const bool saved_form = &text != &texts[2];
      auto noted = ParseDocument(text, test::Sjis(), keys);
      auto read = Parse(text);
      const TSectionId s = FindSection(*noted, "s");
      ASSERT_EQ(s, FindSection(*read, "s"));
      const TKeySet all(*noted, keys), other(*noted, {"D", "c"});
      if (HoldsOnlyKeys(*noted, s, all)) EXPECT_NE(c.only, kNo) << "told only where it is not";
      else EXPECT_TRUE(c.only == kNo || c.only == kTrueIfKnown || (c.only == kSavedForm && !saved_form)) << "not known";
      EXPECT_FALSE(HoldsOnlyKeys(*read, s, TKeySet(*read, keys)));
      std::optional<std::string_view> got[3], want[3];
      FindValues(*noted, s, all, got);
      FindValues(*read, s, TKeySet(*read, keys), want);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(got[k], want[k]) << keys[k];
      FindValues(*noted, s, other, got);
      EXPECT_EQ(got[0], want[2]);
      EXPECT_EQ(got[1], want[1]);
      EXPECT_EQ(FindValue(*noted, s, "Ab"), want[0]);
      // Written to, the section's lines are read again.
      WriteValue(*noted, s, "c", "new");
      FindValues(*noted, s, all, got);
      EXPECT_EQ(got[1], std::optional<std::string_view>("new"));
      EXPECT_EQ(got[0], want[0]);
      EXPECT_FALSE(HoldsOnlyKeys(*noted, s, all));
    }
  }
}

}  // namespace
}  // namespace linkfix
