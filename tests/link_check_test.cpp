// The check: what the repair would do to a document, told without changing
// it, against the repair itself.
#include <gtest/gtest.h>

#include <cerrno>

#include "app/link_check.h"
#include "app/repair.h"
#include "test_util.h"

namespace linkfix {
namespace {

// The check as the program runs it, on the document's bytes.
TLinkCheck CheckText(std::string_view bytes, const TCodePage& cp) { return CheckDocumentText(bytes, cp); }

// The text the repair leaves as it is: a count equal to the links held, links in order, CRLF ends
// and an empty line after each section. The cases below are mostly this text with one edit. The
// values 1 to 6 differ between the links so that a search for "Main=4" or "Origin=5" can only hit
// Link1; changing a value here breaks the edits that look for it.
const std::string kClean = "[RerederurIvad]\r\nLinks=2\r\n\r\n"
                           "[Link0]\r\nMain=1\r\nOrigin=2\r\nFinal=3\r\nPoint=a\r\n\r\n"
                           "[Link1]\r\nMain=4\r\nOrigin=5\r\nFinal=6\r\nPoint=\r\n\r\n";

// Only the first match is replaced, so the searched text must be unique or the first match must be
// the one wanted. "Point=\r\n" reaches Link1 because Link0 has "Point=a".
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  // An edit that finds nothing would leave the case testing the unedited text under a wrong name,
  // so it counts as a failure. The failure does not stop the test, and the text goes back
  // unchanged.
  if (at == std::string::npos) ADD_FAILURE() << "no " << from;
  else text.replace(at, from.size(), to);
  return text;
}

std::string WithLf(std::string text) {
  std::string out;
  // Drops each CR wherever it stands, not only before an LF; the texts used here hold CR in line
  // ends alone.
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

// Each case is judged twice: against the values written by hand in the table, and against a repair
// run on the same bytes. The first catches a slip that check and repair share, the second a wrong
// entry in the table.
TEST(LinkCheck, SaysWhatTheRepairWouldDo) {
  const struct {
    const char* name;
    std::string text;
    bool changes;
    // Counts links removed for being unset, not links that are missing. With Links=5 and two links
    // held, dropped is 0 and kept is 2. An unset link beyond the count is not counted either, as
    // with Link7 under Links=1.
    std::int64_t dropped;
    std::int32_t kept;
    // count tells whether the value of the count changes as text: "02" becomes "2" and so counts,
    // while the key spelled LINKS does not. form tells whether the bytes already differ from the
    // parsed document written out again, before any repair. Main=0x4 survives that round trip, so
    // it sets changes but not form.
    bool count, form;
  } kCases[] = {
      {"already repaired", kClean, false, 0, 2, false, false},
      {"one link unset", Replace(kClean, "Origin=5", "Origin=-1"), true, 1, 1, true, false},
      {"every link unset", Replace(Replace(kClean, "Origin=5", "Origin=-1"), "Final=3", "Final=0xFFFFFFFF"),
       true, 2, 0, true, false},
      {"LF line ends", WithLf(kClean), true, 0, 2, false, true},
      {"a comment", "; saved by hand\r\n" + kClean, true, 0, 2, false, true},
      {"a blank line more at the end", kClean + "\r\n", true, 0, 2, false, true},
      {"the last line end missing", kClean.substr(0, kClean.size() - 2), true, 0, 2, false, true},
      {"spaces around a line", Replace(kClean, "Main=4", "  Main=4"), true, 0, 2, false, true},
      {"a value in hexadecimal", Replace(kClean, "Main=4", "Main=0x4"), true, 0, 2, false, false},
      {"a key in other letters", Replace(kClean, "Point=a", "POINT=a"), true, 0, 2, false, false},
      {"a link with a key more", Replace(kClean, "Point=a\r\n", "Point=a\r\nColor=red\r\n"), true, 0, 2, false, false},
      {"a section after the links", kClean + "[Other]\r\nX=1\r\n\r\n", true, 0, 2, false, false},
      {"a temporary's name held before the links",
       Replace(kClean, "[Link0]", "[Link2]\r\nX=1\r\n\r\n[Link0]"), true, 0, 2, false, false},
      {"a link name in capitals", Replace(kClean, "[Link1]", "[LINK1]"), true, 0, 2, false, false},
      {"a link without its Point", Replace(kClean, "Point=\r\n", ""), true, 0, 2, false, false},
      {"keys in another order", Replace(kClean, "Main=4\r\nOrigin=5", "Origin=5\r\nMain=4"), true, 0, 2, false, false},
      {"a key line twice", Replace(kClean, "Main=4\r\n", "Main=4\r\nMain=4\r\n"), true, 0, 2, false, false},
      {"links in the wrong order", Replace(Replace(Replace(kClean, "[Link0]", "[LinkA]"), "[Link1]", "[Link0]"), "[LinkA]", "[Link1]"),
       true, 0, 2, false, false},
      {"count above the links held", Replace(kClean, "Links=2", "Links=5"), true, 0, 2, true, false},
      {"count with a leading zero", Replace(kClean, "Links=2", "Links=02"), true, 0, 2, true, false},
      {"count spelled in other letters", Replace(kClean, "Links=2", "LINKS=2"), true, 0, 2, false, false},
      {"link beyond the count untouched",
       Replace(kClean, "Links=2", "Links=1").substr(0, kClean.find("[Link1]")) + "[Link7]\r\nOrigin=-1\r\n\r\n",
       true, 0, 1, false, false},
      {"no count", "[RerederurIvad]\r\nTitle=x\r\n\r\n", true, 0, 0, true, false},
      {"empty file", "", true, 0, 0, true, false},
      {"count zero, nothing else", "[RerederurIvad]\r\nLinks=0\r\n\r\n", false, 0, 0, false, false},
      {"count of two billion, two links held", Replace(kClean, "Links=2", "Links=2147483647"), true, 0, 2, true,
       false},
      {"a link name held twice", Replace(kClean, "[Link1]", "[Link0]"), true, 0, 1, true, false},
  };
  TCodePage cp = test::Sjis();
  for (const auto& c : kCases) {
    // Puts the case's name into the failures of this round, since the same lines run for each
    // case.
    SCOPED_TRACE(c.name);
    TLinkCheck check = CheckText(c.text, cp);
    EXPECT_EQ(check.changes, c.changes);
    EXPECT_EQ(check.dropped, c.dropped);
    EXPECT_EQ(check.kept, c.kept);
    EXPECT_EQ(check.count_changes, c.count);
    EXPECT_EQ(check.form_changes, c.form);
    // Against the plain model: the repair's whole text beside the bytes.
    auto doc = test::Parse(c.text, cp);
    // Must come before the repair, which alters the document in place. Here the text shows the
    // effect of parsing and writing alone; the same comparison after the repair shows the whole
    // change.
    EXPECT_EQ(check.form_changes, DocumentText(*doc) != c.text);
    RepairDocument(*doc);
    EXPECT_EQ(check.changes, DocumentText(*doc) != c.text);
    // The count the repair wrote is the number of links it kept. The 0 stands in where the
    // document has no readable count.
    EXPECT_EQ(check.kept, ReadNumber(*doc, "RerederurIvad", "Links", 0));
  }
}

// The check counts the kept links without running the repair where the
// text form already tells that the file changes: on documents that take
// the repair's step-by-step road it must still count as the repair does.
TEST(LinkCheck, CountsAsTheRepairOnEveryRoad) {
  // These links have no Point and no empty line after them, so the texts built from them are not
  // yet in the saved form.
  const std::string set = "Main=1\r\nOrigin=2\r\nFinal=3\r\n";
  const std::string unset = "Main=1\r\nOrigin=-1\r\nFinal=3\r\n";
  // The count is passed as text so that cases can give spellings such as "0x2", "-3" or a number
  // at the edge of 32 bits.
  auto table = [](std::string count) { return "[RerederurIvad]\r\nLinks=" + count + "\r\n"; };
  // No expected numbers are listed: the repair's own result on the same bytes is the measure.
  const struct { const char* name; std::string text; } kCases[] = {
      {"twice, the last unset", table("2") + "[Link0]\r\n" + set + "[Link1]\r\n" + set + "[LINK0]\r\n" + unset},
      {"twice, the last set", table("2") + "[link0]\r\n" + unset + "[Link1]\r\n" + unset + "[Link0]\r\n" + set},
      {"out of order", table("3") + "[Link2]\r\n" + set + "[Link0]\r\n" + unset + "[Link1]\r\n" + set},
      {"a temporary's name held", table("2") + "[Link0]\r\n" + set + "[Link1]\r\n" + set + "[Link2]\r\nX=1\r\n"},
      {"a count that wraps", table("2147483647") + "[Link2147483646]\r\n" + set + "[Link-2147483648]\r\n" + set},
      {"negative count", table("-3") + "[Link0]\r\n" + set},
      {"hexadecimal count", table("0x2") + "[Link0]\r\n" + set + "[Link1]\r\n" + unset},
      {"no table, links", "[Link0]\r\n" + set},
      {"table twice", table("1") + "[Link0]\r\n" + set + table("0")},
      {"zero-padded names", table("2") + "[Link00]\r\n" + set + "[Link01]\r\n" + set + "[Link+1]\r\n" + set},
      {"unset in every way", table("5") + "[Link0]\r\nOrigin=x\r\nFinal=3\r\n[Link1]\r\nOrigin=2\r\n" +
                                 "[Link2]\r\nOrigin=0xFFFFFFFF\r\nFinal=1\r\n[Link3]\r\nOrigin=\r\nFinal=1\r\n[Link4]\r\n" + set},
  };
  TCodePage cp = test::Sjis();
  for (const auto& c : kCases) {
    // In the saved form (the check then runs the repair) and not.
    for (bool lf : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (lf ? ", LF ends" : ", saved form"));
      // Parsing and writing once brings the text into the saved form without repairing it, so its
      // faults stay in. The LF variant is made from the raw text and keeps its faults too.
      std::string text = lf ? WithLf(c.text) : DocumentText(*test::Parse(c.text, cp));
      TLinkCheck check = CheckText(text, cp);
      auto doc = test::Parse(text, cp);
      // The case texts all contain CRLF, which the saved form uses, so taking out the CRs is sure
      // to make a difference in form. This proves that each round takes the road it is meant to
      // take.
      EXPECT_EQ(check.form_changes, lf);
      RepairDocument(*doc);
      EXPECT_EQ(check.changes, DocumentText(*doc) != text);
      EXPECT_EQ(check.kept, ReadNumber(*doc, "RerederurIvad", "Links", 0));
    }
  }
}

// Inputs on which a plausible slip in the check gave a user a wrong count:
// told on both roads, each beside the repair's own result.
TEST(LinkCheck, AgreesWithTheRepairWhereASlipWouldShow) {
  const std::string set = "Main=1\r\nOrigin=2\r\nFinal=3\r\n";
  const std::string unset = "Main=1\r\nOrigin=-1\r\nFinal=3\r\n";
  // 17 held links out of document order, Link15 held twice: first set,
  // then unset. Only the later one counts, so its order among the two
  // must survive the sort by index (a sort of 17 or more is not stable).
  std::string shuffled = "[RerederurIvad]\r\nLinks=17\r\n[Link16]\r\n" + set + "[Link15]\r\n" + set;
  // Adds Link0 to Link14, which with Link16 and Link15 makes 17 different links in 18 sections
  // once the second Link15 follows. If the later Link15 counts, 1 is dropped and 16 are kept; if
  // the earlier one won, it would be 0 and 17, and the count would not change.
  for (int i = 0; i < 15; ++i) shuffled += "[Link" + std::to_string(i) + "]\r\n" + set;
  shuffled += "[Link15]\r\n" + unset;
  // The numbers are fixed by hand here because the repaired document shows how many links are left
  // but not how many were dropped. A value such as "abc" or "3x" makes the link unset; "3x" is not
  // read as 3.
  const struct { const char* name; std::string text; std::int64_t dropped; std::int32_t kept; } kCases[] = {
      {"held twice among many out of order", shuffled, 1, 16},
      {"an Origin that is no number", "[RerederurIvad]\r\nLinks=1\r\n[Link0]\r\nMain=1\r\nOrigin=abc\r\nFinal=3\r\n", 1,
       0},
      {"a Final that is no number", "[RerederurIvad]\r\nLinks=1\r\n[Link0]\r\nMain=1\r\nOrigin=2\r\nFinal=3x\r\n", 1,
       0},
  };
  TCodePage cp = test::Sjis();
  for (const auto& c : kCases) {
    for (bool lf : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (lf ? ", LF ends" : ", saved form"));
      std::string text = lf ? WithLf(c.text) : DocumentText(*test::Parse(c.text, cp));
      TLinkCheck check = CheckText(text, cp);
      auto doc = test::Parse(text, cp);
      RepairDocument(*doc);
      EXPECT_EQ(check.kept, ReadNumber(*doc, "RerederurIvad", "Links", 0));
      EXPECT_EQ(check.kept, c.kept);
      EXPECT_EQ(check.dropped, c.dropped);
      EXPECT_TRUE(check.changes);
      // Each case loses one link below its count, 17 to 16 or 1 to 0, so the count has to change
      // on both roads.
      EXPECT_TRUE(check.count_changes);
    }
  }
}

// Each fixture, and each fixture once repaired, told as the repair finds it.
TEST(LinkCheck, AgreesWithTheRepairOnTheFixtures) {
  TCodePage cp = test::Sjis();
  for (const char* name : {"damaged.ini", "damaged.repaired.ini", "messy.ini"}) {
    SCOPED_TRACE(name);
    std::string text = test::Fixture(name);
    auto doc = test::Parse(text, cp);
    RepairDocument(*doc);
    std::string repaired = DocumentText(*doc);
    EXPECT_EQ(CheckText(text, cp).changes, repaired != text);
    TLinkCheck again = CheckText(repaired, cp);
    // A second repair must find nothing to do, or a repaired file would be written again each
    // time.
    EXPECT_FALSE(again.changes);
    // The count of kept links told before the repair must be the one found in the repaired text.
    EXPECT_EQ(again.kept, CheckText(text, cp).kept);
  }
  TLinkCheck damaged = CheckText(test::Fixture("damaged.ini"), cp);
  // Only the sum is fixed, so this does not say how many of the five are unset.
  EXPECT_EQ(damaged.dropped + damaged.kept, 5);  // Link0 to Link5 held below the count of 6, Link4 missing
}

// The repair leaves a file unwritten exactly where the check finds nothing
// to change: where its saved text is the file's bytes, byte for byte. Near
// misses of the saved form each change something.
TEST(LinkCheck, RepairChangesExactlyWhereTheSavedTextDiffers) {
  // Table and link are kept apart so that other sections can be put before, between or after them.
  // The first two places leave the file unchanged; a section after the links makes the repair
  // change it.
  const std::string table = "[RerederurIvad]\r\nLinks=1\r\n\r\n";
  const std::string link = "[Link0]\r\nMain=1\r\nOrigin=2\r\nFinal=3\r\nPoint=a\r\n\r\n";
  const struct {
    const char* name;
    std::string text;
    bool changes;
  } kCases[] = {
      {"the repair's own output", kClean, false},
      {"an empty file", "", true},
      {"a count of links not there", table, true},
      {"a table of no links", "[RerederurIvad]\r\nLinks=0\r\n\r\n", false},
      {"other sections before the table", "[a]\r\nx=1\r\n\r\n" + table + link, false},
      {"other sections between table and links", table + "[a]\r\nx=1\r\n\r\n" + link, false},
      {"a section after the links", table + link + "[a]\r\nx=1\r\n\r\n", true},
      {"the last empty line missing", (table + link).substr(0, (table + link).size() - 2), true},
      {"LF line ends", WithLf(kClean), true},
      {"a trailing blank", Replace(kClean, "Point=a", "Point=a "), true},
      {"a comment", "; note\r\n" + kClean, true},
      {"a link spelled link0", Replace(table + link, "[Link0]", "[link0]"), true},
      {"Main in hexadecimal", Replace(kClean, "Main=1", "Main=$1"), true},
      {"a key spelled MAIN", Replace(kClean, "Main=1", "MAIN=1"), true},
      {"a key more in a link", Replace(kClean, "Point=a\r\n", "Point=a\r\nColor=5\r\n"), true},
      {"the count one too high", Replace(kClean, "Links=2", "Links=3"), true},
      {"the count one too low", Replace(kClean, "Links=2", "Links=1"), true},
      {"the count spelled links", Replace(kClean, "Links=2", "links=2"), true},
      {"an unset link", Replace(kClean, "Origin=5", "Origin=-1"), true},
      {"links out of order", table + "[Link1]\r\nMain=0\r\nOrigin=1\r\nFinal=1\r\nPoint=\r\n\r\n" + link, true},
      {"a link held twice", table + link + link, true},
      {"no table", link, true},
  };
  TCodePage cp = test::Sjis();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto doc = test::Parse(c.text, cp);
    RepairDocument(*doc);
    const bool differs = DocumentText(*doc) != c.text;
    // Checks the model against the table first, so that the comparisons below rest on a result
    // known to be right.
    EXPECT_EQ(differs, c.changes);
    EXPECT_EQ(CheckText(c.text, cp).changes, differs);
    // RepairChanges repairs the document it is given, so it needs a freshly parsed one and not the
    // one repaired above.
    auto repaired = ParseDocument(c.text, cp);
    EXPECT_EQ(RepairChanges(*repaired, c.text), differs);
    // Besides its answer, RepairChanges must leave the same document as RepairDocument does.
    EXPECT_EQ(DocumentText(*repaired), DocumentText(*doc));
  }
}

TEST(LinkCheck, FilesAreReadAsTheLoadReadsThem) {
  test::TempDir dir;
  TCodePage cp = test::Sjis();
  test::WriteFile(dir / "clean.ini", kClean);
  // The NUL is added as a string of length one; as a plain literal it would end at once and add
  // nothing.
  test::WriteFile(dir / "nul.ini", kClean + std::string(1, '\0'));
  test::WriteFile(dir / "bom.ini", "\xEF\xBB\xBF" + kClean);
  ::mkdir((dir / "folder").c_str(), 0755);
  // A link that points to itself exists as a name but cannot be opened, which sets it apart from a
  // missing file.
  ASSERT_EQ(::symlink("loop.ini", (dir / "loop.ini").c_str()), 0);

  std::optional<TLinkCheck> clean = CheckLinks(dir / "clean.ini", cp);
  ASSERT_TRUE(clean);
  EXPECT_FALSE(clean->changes);
  // A missing file gives an empty result rather than an error, and so does an empty path further
  // down.
  EXPECT_FALSE(CheckLinks(dir / "missing.ini", cp));
  // A folder is no document, and the check says what it is.
  try {
    // Caught by hand rather than with EXPECT_THROW, because the error's number and path are
    // checked as well.
    CheckLinks(dir / "folder", cp);
    ADD_FAILURE() << "a folder checked";
  } catch (const EFOpenError& error) {
    EXPECT_EQ(error.SystemError(), EISDIR);
    EXPECT_EQ(error.SystemErrorPath(), dir / "folder");
  }
  EXPECT_FALSE(CheckLinks("", cp));
  // These two files can be opened, but their content is refused: a NUL byte, or a byte order mark
  // before the first section.
  EXPECT_THROW(CheckLinks(dir / "nul.ini", cp), EFormatError);
  EXPECT_THROW(CheckLinks(dir / "bom.ini", cp), EFormatError);
  EXPECT_THROW(CheckLinks(dir / "loop.ini", cp), EFOpenError);
  // The checks must leave the folder as it was: no new file beside the five, and no missing.ini
  // created by asking for it.
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"bom.ini", "clean.ini", "folder", "loop.ini", "nul.ini"}));
}

}  // namespace
}  // namespace linkfix
