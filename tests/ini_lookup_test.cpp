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
  // Nor does it name a line whose text begins with it and a separator,
  // where keys are found together either.
  for (const char* text : {"[s]\r\na=b=c\r\n\r\n", "[s]\na = b=c\n"}) {
    auto loaded = Parse(text);
    const TSectionId s = FindSection(*loaded, "s");
    std::optional<std::string_view> got[1];
    EXPECT_FALSE(FindValues(*loaded, s, TKeySet(*loaded, {"a=b"}), got)) << text;
    EXPECT_EQ(got[0], std::nullopt) << text;
    EXPECT_EQ(FindValue(*loaded, s, "a=b"), std::nullopt) << text;
  }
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

// The walk a batch at a time meets the sections FirstSection and
// NextSection meet, with their names, in batches of every small size and
// of one larger than the document: loaded sections and removed ones (the
// first, the last loaded, a run), appended, moved and link sections, and a
// removed one among them; and a document whose records fill more than the
// first chunk of records, walked across its border.
TEST(IniLookup, NamedSectionsInBatchesAreTheSectionWalk) {
  for (const int sections : {12, 4100}) {
    std::string text;
    for (int i = 0; i < sections; ++i) text += "[s" + std::to_string(i) + "]\r\nk=" + std::to_string(i) + "\r\n";
    auto doc = Parse(text);
    for (const char* gone : {"s0", "s4", "s5", "s11"}) RemoveSection(*doc, gone);
    AppendSection(*doc, "added", {"a=1"});
    AppendLink(*doc, "Link0", 1, 2, 3, "p");
    MoveSection(*doc, FindSection(*doc, "s7"), "moved");
    AppendSection(*doc, "last", {});
    RemoveSection(*doc, "added");
    using TWalk = std::vector<std::pair<TSectionId, std::string>>;
    TWalk want;
    for (TSectionId s = FirstSection(*doc); s != kNoSection; s = NextSection(*doc, s))
      want.emplace_back(s, SectionName(*doc, s));
    ASSERT_EQ(want.size(), static_cast<std::size_t>(sections) - 2);
    for (std::size_t size : {1, 2, 3, 5, 64}) {
      std::vector<TNamedSection> batch(size);
      // Every name, then only those of one length; in the small document 2
      // and 3 bytes (loaded among removed ones), 4 and 5 (appended, moved), 6 none.
      for (std::size_t length : {kAnyLength, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                                 std::size_t{6}}) {
        TWalk got, of_length;
        for (const auto& w : want)
          if (length == kAnyLength || w.second.size() == length) of_length.push_back(w);
        for (std::size_t from = 0, n; (n = NextNamedSections(*doc, from, batch, length)) != 0;)
          for (std::size_t i = 0; i < n; ++i) got.emplace_back(batch[i].id, batch[i].name);
        EXPECT_EQ(got, of_length) << sections << " " << size << " " << length;
      }
    }
  }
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
      {"a link", "link", [](TIniDocument& d) { AppendLink(d, "link", 1, -2, 3, "p=q"); }},
  };
  for (const auto& c : kCases) {
    // A new name that fits in a record, and one that does not.
    for (const std::string dest : {"Dest", "DestinationOfTheMove"}) {
      const std::string at = std::string(c.name) + ", to " + dest;
      auto doc = Parse(text);
      c.prepare(*doc);
      const TSectionId from = FindSection(*doc, c.source);
      const std::vector<std::string> lines = SectionLines(*doc, from);
      // The model: the document without the section, then its lines as a
      // new last section.
      auto without = Parse(text);
      c.prepare(*without);
      RemoveSection(*without, c.source);
      std::string want = DocumentText(*without) + "[" + dest + "]\r\n";
      for (const std::string& line : lines) want += line + "\r\n";
      want += "\r\n";

      const TSectionId to = MoveSection(*doc, from, dest);
      EXPECT_EQ(DocumentText(*doc), want) << at;
      EXPECT_EQ(FindSection(*doc, dest), to) << at;
      EXPECT_EQ(SectionLines(*doc, to), lines) << at;
      auto model = Parse(want);
      for (TIniDocument* d : {doc.get(), model.get()}) {
        WriteValue(*d, dest, "k", "9");
        WriteValue(*d, dest, "added", "a");
      }
      EXPECT_EQ(DocumentText(*doc), DocumentText(*model)) << at << ", written after";
    }
  }
}

// A link section is what AppendSection with its four key lines gives, to
// the save and to every lookup, whatever its numbers and wherever its Point
// value is; a write into it, or a move and then a write, changes what the
// same write changes in the four lines.
TEST(IniLookup, LinkIsItsFourKeyLines) {
  const std::string text = "[src]\r\nPoint = a=b \x8d\xb6\r\n[RerederurIvad]\r\nLinks=1\r\n\r\n";
  const struct {
    std::int32_t main, origin, final;
    const char* point;  // nullptr: the loaded value of src's Point
  } kCases[] = {
      {0, 1, 2, nullptr}, {INT_MIN, INT_MAX, -1, ""}, {7, 10, 4096, "x=y"}, {-10, 99, 100000, nullptr},
  };
  using TEdit = void (*)(TIniDocument&);
  const TEdit kEdits[] = {
      [](TIniDocument&) {},
      [](TIniDocument& d) { WriteNumber(d, "Link0", "origin", 5); },
      [](TIniDocument& d) { WriteValue(d, "Link0", "POINT", "z"); },
      [](TIniDocument& d) { WriteValue(d, "Link0", "Extra", "e"); },
      [](TIniDocument& d) { MoveSection(d, FindSection(d, "Link0"), "Link1"); WriteNumber(d, "link1", "Final", 6); },
      [](TIniDocument& d) { RemoveSection(d, "Link0"); },
  };
  for (const auto& c : kCases) {
    for (std::size_t e = 0; e < std::size(kEdits); ++e) {
      auto doc = Parse(text), model = Parse(text);
      std::string_view point = c.point ? std::string_view(c.point) : *FindValue(*doc, FindSection(*doc, "src"), "Point");
      const TSectionId link = AppendLink(*doc, "Link0", c.main, c.origin, c.final, point);
      const std::string numbers[] = {FormatNumber(c.main), FormatNumber(c.origin), FormatNumber(c.final)};
      const TKeyLine lines[] = {{"Main", numbers[0]}, {"Origin", numbers[1]}, {"Final", numbers[2]}, {"Point", point}};
      AppendSection(*model, "Link0", lines);
      const std::string at = FormatNumber(c.main) + "," + std::to_string(e);
      EXPECT_EQ(DocumentText(*doc), DocumentText(*model)) << at;
      EXPECT_EQ(SectionLines(*doc, link), SectionLines(*model, FindSection(*model, "Link0"))) << at;
      EXPECT_EQ(ReadNumber(*doc, "link0", "MAIN", 12345), c.main) << at;
      EXPECT_EQ(ReadNumber(*doc, link, "Final", 12345), c.final) << at;
      EXPECT_EQ(ReadValue(*doc, "Link0", "Point", "-"), point) << at;
      EXPECT_EQ(ReadValue(*doc, "Link0", "Poin", "-"), "-") << at;
      // The views a lookup gives stay while no edit comes.
      const TKeySet keys(*doc, {"Origin", "Point", "Main", "Final"});
      std::optional<std::string_view> values[4];
      EXPECT_FALSE(FindValues(*doc, link, keys, values)) << at;  // not loaded bytes in the saved form
      const std::optional<std::string_view> origin = FindValue(*doc, link, "Origin");
      EXPECT_EQ(ReadValue(*doc, "Link0", "Final", "-"), numbers[2]) << at;
      EXPECT_EQ(values[0], std::optional<std::string_view>(numbers[1])) << at;
      EXPECT_EQ(values[1], std::optional<std::string_view>(point)) << at;
      EXPECT_EQ(values[2], std::optional<std::string_view>(numbers[0])) << at;
      EXPECT_EQ(values[3], std::optional<std::string_view>(numbers[2])) << at;
      EXPECT_EQ(origin, std::optional<std::string_view>(numbers[1])) << at;
      kEdits[e](*doc);
      kEdits[e](*model);
      EXPECT_EQ(DocumentText(*doc), DocumentText(*model)) << at << ", edited";
      EXPECT_EQ(ReadValue(*doc, "Link0", "Main", "-"), ReadValue(*model, "Link0", "Main", "-")) << at;
      EXPECT_EQ(ReadValue(*doc, "Link1", "Point", "-"), ReadValue(*model, "Link1", "Point", "-")) << at;
    }
  }
}

// A link is held in its record where its name fits there and its Point is
// a span of the loaded bytes that the record reaches, and as lines
// otherwise; either way it is the four key lines, moved to a name that fits
// or not, and after its source section is written into.
TEST(IniLookup, LinkInItsRecordOrAsLinesIsTheSame) {
  const std::string text = "[src]\r\nPoint=near\r\n[pad]\r\nx=" + std::string(40, 'x') +
                           "\r\n[far]\r\nPoint=far away\r\n\r\n";
  const std::string long_name = "LinkWithAName" + std::string(30, 'n');
  const std::string kNames[] = {"L", "Link9999999", "Link12345678", long_name};
  using TPoint = std::string_view (*)(TIniDocument&);
  const struct {
    const char* name;
    TPoint point;
  } kPoints[] = {
      {"loaded, near the start", [](TIniDocument& d) { return *FindValue(d, FindSection(d, "src"), "Point"); }},
      {"loaded, past 64 bytes", [](TIniDocument& d) { return *FindValue(d, FindSection(d, "far"), "Point"); }},
      {"empty", [](TIniDocument&) { return std::string_view(); }},
      {"not of the document", [](TIniDocument&) { return std::string_view("given"); }},
      {"an owned value", [](TIniDocument& d) {
         WriteValue(d, "src", "Point", "written");
         return *FindValue(d, FindSection(d, "src"), "Point");
       }},
  };
  for (unsigned bits : {32u, 6u}) {
    for (const std::string& name : kNames) {
      for (const auto& p : kPoints) {
        for (const std::string& to : {std::string("Moved"), long_name + "2"}) {
          const std::string at = std::to_string(bits) + " bits, " + name + ", " + p.name + ", to " + to;
          auto doc = ParseWithOffsetBits(text, test::Sjis(), bits), model = Parse(text);
          const std::string point(p.point(*doc));
          p.point(*model);
          const TSectionId link = AppendLink(*doc, name, 5, -6, 70000, p.point(*doc));
          const TKeyLine lines[] = {{"Main", "5"}, {"Origin", "-6"}, {"Final", "70000"}, {"Point", point}};
          AppendSection(*model, name, lines);
          WriteValue(*doc, "far", "Point", "changed");
          WriteValue(*model, "far", "Point", "changed");
          EXPECT_EQ(DocumentText(*doc), DocumentText(*model)) << at;
          EXPECT_EQ(SectionLines(*doc, link), SectionLines(*model, FindSection(*model, name))) << at;
          EXPECT_EQ(ReadValue(*doc, name, "Point", "-"), point) << at;
          EXPECT_EQ(ReadNumber(*doc, name, "Final", 0), 70000) << at;
          const TSectionId moved = MoveSection(*doc, FindSection(*doc, name), to);
          MoveSection(*model, FindSection(*model, name), to);
          EXPECT_EQ(DocumentText(*doc), DocumentText(*model)) << at << ", moved";
          EXPECT_EQ(SectionName(*doc, moved), to) << at;
          EXPECT_EQ(FindSection(*doc, name), kNoSection) << at;
          EXPECT_EQ(ReadValue(*doc, to, "Point", "-"), point) << at << ", moved";
          WriteNumber(*doc, to, "Origin", 8);
          WriteNumber(*model, to, "Origin", 8);
          EXPECT_EQ(DocumentText(*doc), DocumentText(*model)) << at << ", moved and written";
        }
      }
    }
    // A Point in the caller's own bytes is copied: changing them afterwards
    // changes nothing.
    auto doc = ParseWithOffsetBits(text, test::Sjis(), bits);
    std::string given(40, 'g');
    AppendLink(*doc, "L", 1, 2, 3, given);
    given.assign(40, 'x');
    EXPECT_EQ(ReadValue(*doc, "L", "Point", "-"), std::string(40, 'g')) << bits << " bits";
    EXPECT_NE(DocumentText(*doc).find("Point=" + std::string(40, 'g')), std::string::npos) << bits << " bits";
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

// Several keys found in one walk are what one lookup a key gives, in every
// section form; a section is told to hold only the keys only where its
// lines are those keys, once each, in order and as spelled, and its bytes
// are their saved form.
TEST(IniLookup, KeysFoundTogetherAreWhatTheLinesSay) {
  const std::string_view keys[] = {"Ab", "c", "D"};
  // only: the lines are the keys alone (and in the saved form where the
  // text around them is).
  const struct { const char* name; std::string body; bool only; } kCases[] = {
      {"only the keys", "Ab=1\r\nc=2\r\nD=3\r\n", true},
      {"only the keys, blanks and LF ends", " Ab = 1 \nc=2\nD=3", false},
      {"a comment among them", "Ab=1\r\n;x\r\nc=2\r\nD=3\r\n", false},
      {"a blank line among them", "Ab=1\r\n\r\nc=2\r\nD=3\r\n", false},
      {"another letter case", "AB=1\r\nc=2\r\nD=3\r\n", false},
      {"another order", "c=2\r\nAb=1\r\nD=3\r\n", false},
      {"one missing", "Ab=1\r\nc=2\r\n", false},
      {"one twice", "Ab=1\r\nc=2\r\nD=3\r\nc=4\r\n", false},
      {"another key after", "Ab=1\r\nc=2\r\nD=3\r\nx=4\r\n", false},
      {"a keyless line", "Ab=1\r\nc=2\r\nfree\r\nD=3\r\n", false},
      {"empty values", "Ab=\r\nc=\r\nD=\r\n", true},
      {"none of the keys", "x=1\r\n", false},
      {"no lines", "", false},
      {"a name that is a key with its separator", "Ab==1\r\nc\x81=2\r\nD =3=4\r\n", false},
      {"a stray lead byte before the separator", "c\x81=9\r\nAb\x81=2\r\nD=3\r\n", false},
      {"a long first value, out of order", "c=2\r\nAb=" + test::Letters(254) + "\r\nx=1\r\n", false},
      {"a value far from the header", "x=" + test::Letters(246) + "\r\nAb=" + test::Letters(5) + "\r\n", false},
      {"only, long values", "Ab=" + test::Letters(16) + "\r\nc=" + test::Letters(256) + "\r\nD=3\r\n", true},
      {"only, the last 300 bytes long", "Ab=1\r\nc=2\r\nD=" + test::Letters(300) + "\r\n", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The section before another, and last; its header and lines in the
    // saved form and out of it.
    const std::string texts[] = {"[s]\r\n" + c.body + "\r\n[t]\r\nAb=9\r\n", "[s]\r\n" + c.body + "\r\n",
                                 "[s]\r\n" + c.body + "\r\n [t]\r\n", " [ s ]\n" + c.body};
    for (const std::string& text : texts) {
      const bool saved_form = &text == &texts[0] || &text == &texts[1];
      auto doc = Parse(text);
      const TSectionId s = FindSection(*doc, "s");
      const TKeySet all(*doc, keys), other(*doc, {"D", "c"});
      EXPECT_EQ(HoldsOnlyKeys(*doc, s, all), c.only && saved_form);
      EXPECT_FALSE(HoldsOnlyKeys(*doc, s, other));
      std::optional<std::string_view> got[3];
      FindValues(*doc, s, all, got);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(got[k], FindValue(*doc, s, keys[k])) << keys[k];
      FindValues(*doc, s, other, got);
      EXPECT_EQ(got[0], FindValue(*doc, s, "D"));
      EXPECT_EQ(got[1], FindValue(*doc, s, "c"));
      // Keys the same once folded: each gets the last line of either spelling.
      FindValues(*doc, s, TKeySet(*doc, {"c", "C"}), got);
      EXPECT_EQ(got[0], FindValue(*doc, s, "c"));
      EXPECT_EQ(got[1], FindValue(*doc, s, "c"));
      // Moved whole, the lines and what is known of them go along.
      const TSectionId moved = MoveSection(*doc, s, "m");
      EXPECT_EQ(HoldsOnlyKeys(*doc, moved, all), c.only && saved_form);
      // Written to, the section's lines are owned: never told only.
      const std::optional<std::string_view> ab = FindValue(*doc, moved, "Ab");
      WriteValue(*doc, moved, "c", "new");
      FindValues(*doc, moved, all, got);
      EXPECT_EQ(got[1], std::optional<std::string_view>("new"));
      EXPECT_EQ(got[0], ab);
      EXPECT_FALSE(HoldsOnlyKeys(*doc, moved, all));
    }
  }
}

// The keys' names read a word at a time: every name length around the
// word borders, every letter's case changed, a lead byte at every position,
// in each code page, held against the plain rule (the line split at its
// separator by the general rule, the names compared by their folds, the
// last line winning).
std::optional<std::string> PlainValue(const TCodePage& cp, std::string_view lines, std::string_view key) {
  std::optional<std::string> value;
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find("\r\n", at);
    const std::string line(lines.substr(at, end - at));
    at = end + 2;
    const std::size_t sep = cp.FindSeparator(line);
    if (sep != std::string::npos && cp.FoldName(line.substr(0, sep)) == cp.FoldName(key)) value = line.substr(sep + 1);
  }
  return value;
}

TEST(IniLookup, KeysOfEveryLengthAreFoundByThePlainRule) {
  const std::string letters = "oRiGiNfInAlPoInTmAiNxyz";
  for (unsigned id : {932u, 936u, 949u, 950u, 1252u}) {
    const TCodePage cp = TCodePage::ForId(id);
    // Keys also ending in a double-byte letter (full-width "A") where the
    // code page has it.
    const std::string tails[] = {"", id == 932 ? "\x82\x60" : ""};
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 15u, 16u, 17u}) {
      for (const std::string& tail : tails) {
        const std::string key = letters.substr(0, n) + tail, second = "B" + key, third = key + "C";
        const std::string_view keys[] = {key, second, third};
        // The first line's name: the key, folded, each letter case swapped,
        // a lead byte (and one with an ASCII trail) in each place.
        std::vector<std::string> names = {key, cp.FoldName(key)};
        if (!tail.empty()) names.push_back(letters.substr(0, n) + "\x82\x81");  // full-width "a"
        for (std::size_t pos = 0; pos < key.size(); ++pos) {
          std::string swapped = key;
          swapped[pos] = static_cast<char>(swapped[pos] ^ 0x20);
          names.push_back(swapped);
          for (char lead : {'\x81', '\xE0', '\xFE'}) {
            std::string led = key;
            led[pos] = lead;
            names.push_back(led);
            if (pos + 1 < key.size()) {
              led[pos + 1] = 'a';
              names.push_back(led);
            }
          }
        }
        for (const std::string& name : names) {
          const std::string lines = name + "=1\r\n" + second + "=2\r\n" + third + "=3\r\n";
          // In the saved form, and in another (the walk over the lines).
          std::string lf = "[s]\n" + lines;
          std::erase(lf, '\r');
          for (const std::string& text : {"[s]\r\n" + lines + "\r\n", lf}) {
            auto doc = Parse(text, cp);
            const TSectionId s = FindSection(*doc, "s");
            std::optional<std::string_view> got[3];
            const bool only = FindValues(*doc, s, TKeySet(*doc, keys), got);
            for (int k = 0; k < 3; ++k)
              EXPECT_EQ(got[k], PlainValue(cp, lines, keys[k])) << id << " " << name << " key " << k;
            EXPECT_EQ(only, name == key && text != lf) << id << " " << name;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace linkfix
