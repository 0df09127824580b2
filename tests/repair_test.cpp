// The link-table repair on documents in memory and loaded from a file.
#include <gtest/gtest.h>

#include "app/repair.h"
#include "test_util.h"

namespace linkfix {
namespace {

// The repaired text. The repair of a document loaded as the program loads
// it (its link keys noted), the repair reading every link's lines, and the
// step-by-step passes must agree; so must the repair of the same bytes
// loaded from a file (whose lines stand in the loaded bytes) and the file
// that the whole run writes.
std::string Repaired(std::string_view text) {
  auto doc = ParseDocument(text, test::Sjis());
  RepairDocument(*doc);
  auto read = test::Parse(text);
  RepairDocument(*read);
  auto stepwise = test::Parse(text);
  RepairDocumentStepwise(*stepwise);
  const std::string repaired = DocumentText(*doc);
  EXPECT_EQ(repaired, DocumentText(*read)) << "the noted values differ from the lines";
  EXPECT_EQ(DocumentText(*read), DocumentText(*stepwise)) << "the two roads differ";
  // Records that reach only the first 16 or 256 bytes with their offsets:
  // names past that, and links whose Point lies past it, which are then
  // held as lines.
  for (unsigned bits : {4u, 8u}) {
    auto narrow = ParseWithOffsetBits(text, test::Sjis(), bits);
    RepairDocument(*narrow);
    EXPECT_EQ(DocumentText(*narrow), repaired) << bits << "-bit offsets";
  }

  test::TempDir dir;
  const std::string path = dir / "doc.ini";
  test::WriteFile(path, text);
  {
    auto loaded = LoadLinkDocument(path, test::Sjis());
    RepairDocument(*loaded);
    EXPECT_EQ(DocumentText(*loaded), repaired) << "the document loaded from a file differs";
  }
  RepairLinks(path, test::Sjis());
  EXPECT_EQ(test::ReadFile(path), repaired) << "the file saved differs";
  return repaired;
}

TEST(Repair, WorkedExample) {
  EXPECT_EQ(Repaired("[RerederurIvad]\r\nLinks=3\r\n"
                     "[Link0]\r\nMain=1\r\nOrigin=4\r\nFinal=7\r\nPoint=10,20\r\nColor=5\r\n"
                     "[Link1]\r\nMain=0\r\nOrigin=-1\r\nFinal=2\r\n"
                     "[Link2]\r\nMain=2\r\nOrigin=0x0A\r\nFinal=3\r\n"
                     "[Other]\r\nX=1\r\n"),
            "[RerederurIvad]\r\nLinks=2\r\n\r\n"
            "[Other]\r\nX=1\r\n\r\n"
            "[Link0]\r\nMain=1\r\nOrigin=4\r\nFinal=7\r\nPoint=10,20\r\n\r\n"
            "[Link1]\r\nMain=2\r\nOrigin=10\r\nFinal=3\r\nPoint=\r\n\r\n");
}

std::string Link(int i, std::string_view body) { return "[Link" + std::to_string(i) + "]\r\n" + std::string(body); }
std::string Kept(int i, std::string_view main, std::string_view origin, std::string_view final,
                 std::string_view point = "") {
  return "[Link" + std::to_string(i) + "]\r\nMain=" + std::string(main) + "\r\nOrigin=" + std::string(origin) +
         "\r\nFinal=" + std::string(final) + "\r\nPoint=" + std::string(point) + "\r\n\r\n";
}

TEST(Repair, EdgeCases) {
  const struct { const char* name; std::string in, out; } kCases[] = {
      {"gaps", "[RerederurIvad]\r\nLinks=5\r\n" + Link(0, "Origin=1\r\nFinal=1\r\n") + Link(1, "Origin=-1\r\nFinal=1\r\n") +
                   Link(2, "Origin=2\r\nFinal=2\r\n") + Link(4, "Origin=4\r\nFinal=4\r\n"),
       "[RerederurIvad]\r\nLinks=3\r\n\r\n" + Kept(0, "0", "1", "1") + Kept(1, "0", "2", "2") + Kept(2, "0", "4", "4")},
      {"all unset", "[RerederurIvad]\r\nLinks=2\r\n" + Link(0, "Origin=-1\r\n") + Link(1, "Final=x\r\n"),
       "[RerederurIvad]\r\nLinks=0\r\n\r\n"},
      {"-1 in every form drops; -2 and 0 keep",
       "[RerederurIvad]\r\nLinks=5\r\n" + Link(0, "Origin=0xFFFFFFFF\r\nFinal=1\r\n") + Link(1, "Origin=1\r\nFinal=\r\n") +
           Link(2, "Origin=$ffffffff\r\nFinal=1\r\n") + Link(3, "Origin=-2\r\nFinal=0\r\n") + Link(4, "Origin=1.0\r\nFinal=1\r\n"),
       "[RerederurIvad]\r\nLinks=1\r\n\r\n" + Kept(0, "0", "-2", "0")},
      {"no table", "[x]\r\na=1\r\n" + Link(0, "Origin=1\r\nFinal=1\r\n"),
       "[x]\r\na=1\r\n\r\n[Link0]\r\nOrigin=1\r\nFinal=1\r\n\r\n[RerederurIvad]\r\nLinks=0\r\n\r\n"},
      {"count absent", "[RerederurIvad]\r\nother=1\r\n" + Link(0, "Origin=1\r\nFinal=1\r\n"),
       "[RerederurIvad]\r\nother=1\r\nLinks=0\r\n\r\n[Link0]\r\nOrigin=1\r\nFinal=1\r\n\r\n"},
      {"count negative", "[RerederurIvad]\r\nLinks=-3\r\n" + Link(0, "Origin=1\r\nFinal=1\r\n"),
       "[RerederurIvad]\r\nLinks=0\r\n\r\n[Link0]\r\nOrigin=1\r\nFinal=1\r\n\r\n"},
      {"count not a number", "[RerederurIvad]\r\nLinks=three\r\n", "[RerederurIvad]\r\nLinks=0\r\n\r\n"},
      {"count larger than held", "[RerederurIvad]\r\nLinks=1000\r\n" + Link(7, "Origin=1\r\nFinal=1\r\nMain=0x10\r\n"),
       "[RerederurIvad]\r\nLinks=1\r\n\r\n" + Kept(0, "16", "1", "1")},
      {"sections beyond the count",
       "[RerederurIvad]\r\nLinks=2\r\n" + Link(0, "Origin=1\r\nFinal=1\r\n") + Link(1, "Origin=2\r\nFinal=2\r\n") +
           Link(2, "Point=two\r\nextra=1\r\n") + Link(3, "Main=3\r\n") + Link(4, "Main=4\r\n"),
       "[RerederurIvad]\r\nLinks=2\r\n\r\n[Link4]\r\nMain=4\r\n\r\n" + Kept(0, "0", "1", "1") + Kept(1, "0", "2", "2")},
      {"letter case and padded names",
       "[rerederurivad]\r\nLINKS=2\r\n[LINK0]\r\norigin=1\r\nFINAL=1\r\npoint=p\r\n[Link01]\r\nOrigin=1\r\nFinal=1\r\n"
       "[link1]\r\nOrigin=3\r\nFinal=3\r\n",
       "[rerederurivad]\r\nLinks=2\r\n\r\n[Link01]\r\nOrigin=1\r\nFinal=1\r\n\r\n" + Kept(0, "0", "1", "1", "p") +
           Kept(1, "0", "3", "3")},
      {"a name that occurs twice",
       "[RerederurIvad]\r\nLinks=1\r\n[Link0]\r\nOrigin=5\r\nFinal=5\r\nold=1\r\n[Link0]\r\nOrigin=1\r\nFinal=1\r\n",
       "[RerederurIvad]\r\nLinks=1\r\n\r\n[Link0]\r\nOrigin=1\r\nFinal=1\r\nold=1\r\nMain=0\r\nPoint=\r\n\r\n"},
      // Each key is read from its last line, on both roads.
      {"keys repeated in a link section",
       "[RerederurIvad]\r\nLinks=1\r\n" + Link(0, "Origin=-1\r\nFinal=1\r\nOrigin=2\r\nPoint=a\r\nPoint=b\r\n"),
       "[RerederurIvad]\r\nLinks=1\r\n\r\n" + Kept(0, "0", "2", "1", "b")},
      {"a temporary's name already held",
       "[RerederurIvad]\r\nLinks=1\r\n[Link1]\r\nMain=9\r\nstale=1\r\n[Link0]\r\nOrigin=1\r\nFinal=2\r\n",
       "[RerederurIvad]\r\nLinks=1\r\n\r\n" + Kept(0, "0", "1", "2")},
      // Link1 is the temporary Link0 goes to: the passes merge into it and
      // then remove it, so its own set Origin and Final keep no link.
      {"a temporary's name held by a set link",
       "[RerederurIvad]\r\nLinks=1\r\n[Link1]\r\nOrigin=5\r\nFinal=5\r\n[Link0]\r\nOrigin=1\r\nFinal=2\r\n",
       "[RerederurIvad]\r\nLinks=1\r\n\r\n" + Kept(0, "0", "1", "2")},
      {"held links out of document order",
       "[RerederurIvad]\r\nLinks=3\r\n" + Link(2, "Origin=2\r\nFinal=2\r\n") + Link(0, "Origin=1\r\nFinal=1\r\n") +
           Link(1, "Origin=-1\r\nFinal=1\r\n"),
       "[RerederurIvad]\r\nLinks=2\r\n\r\n" + Kept(0, "0", "1", "1") + Kept(1, "0", "2", "2")},
      {"empty document", "", "[RerederurIvad]\r\nLinks=0\r\n\r\n"},
      // The first section a link: the walk over the held links starts at
      // the document's first section, in either form of the link.
      {"a link first", "[Link0]\r\nOrigin=1\r\nFinal=1\r\n[RerederurIvad]\r\nLinks=1\r\n",
       "[RerederurIvad]\r\nLinks=1\r\n\r\n" + Kept(0, "0", "1", "1")},
      {"a link first, in the written form", "[Link0]\r\n" + Kept(0, "2", "1", "1").substr(9) + "[RerederurIvad]\r\nLinks=1\r\n",
       "[RerederurIvad]\r\nLinks=1\r\n\r\n" + Kept(0, "2", "1", "1")},
      // Links named twice, the first section among them: the last section
      // of a name is the link and leaves; the earlier one stays where it is,
      // and the kept link written to its name goes into it.
      {"links named twice, the first section among them",
       "[Link1]\r\nOrigin=7\r\nFinal=7\r\nfirst=1\r\n[RerederurIvad]\r\nLinks=3\r\n" + Link(0, "Origin=1\r\nFinal=1\r\n") +
           Link(1, "Origin=2\r\nFinal=2\r\n") + Link(0, "Origin=-1\r\nFinal=1\r\n") + Link(2, "Origin=3\r\nFinal=3\r\n"),
       "[Link1]\r\nOrigin=3\r\nFinal=3\r\nfirst=1\r\nMain=0\r\nPoint=\r\n\r\n[RerederurIvad]\r\nLinks=2\r\n\r\n"
       "[Link0]\r\nOrigin=2\r\nFinal=2\r\nMain=0\r\nPoint=\r\n\r\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Repaired(c.in), c.out) << c.name;
}

// A link section already in the form its copy takes is kept (or dropped) as
// it stands; any other form is read key by key. Each body stands as the
// first link, between links in that form, and again at the text's end;
// both roads must give the same text as the step-by-step passes.
TEST(Repair, LinksInTheWrittenFormAndBesideIt) {
  const std::string kept = "Main=1\r\nOrigin=2\r\nFinal=3\r\nPoint=10,20\r\n\r\n";
  const std::string dropped = "Main=0\r\nOrigin=-1\r\nFinal=3\r\nPoint=\r\n\r\n";
  const std::string kBodies[] = {
      // The written form: kept, dropped, the ends of the range, odd points.
      kept, dropped, "Main=0\r\nOrigin=5\r\nFinal=-1\r\nPoint=p\r\n\r\n",
      "Main=-7\r\nOrigin=-2147483648\r\nFinal=2147483647\r\nPoint=a=b\r\n\r\n",
      "Main=0\r\nOrigin=0\r\nFinal=0\r\nPoint==\r\n\r\n",
      "Main=1\r\nOrigin=2\r\nFinal=3\r\nPoint=\x8d\xb6\x81=\r\n\r\n",
      // Numbers in another form than the written one.
      "Main=01\r\nOrigin=2\r\nFinal=3\r\nPoint=p\r\n\r\n", "Main=-0\r\nOrigin=2\r\nFinal=3\r\nPoint=p\r\n\r\n",
      "Main=+1\r\nOrigin=2\r\nFinal=3\r\nPoint=p\r\n\r\n", "Main=1\r\nOrigin=0x2\r\nFinal=3\r\nPoint=p\r\n\r\n",
      "Main=1\r\nOrigin=2\r\nFinal=-01\r\nPoint=p\r\n\r\n",
      "Main=1\r\nOrigin=2147483648\r\nFinal=3\r\nPoint=p\r\n\r\n",
      "Main=9999999999\r\nOrigin=2\r\nFinal=3\r\nPoint=p\r\n\r\n",
      "Main=12345678901\r\nOrigin=2\r\nFinal=3\r\nPoint=p\r\n\r\n",
      "Main=\r\nOrigin=2\r\nFinal=3\r\nPoint=p\r\n\r\n", "Main=1\r\nOrigin=-\r\nFinal=3\r\nPoint=p\r\n\r\n",
      // Keys in another letter case, order or number.
      "main=1\r\nOrigin=2\r\nFinal=3\r\nPoint=p\r\n\r\n", "Main=1\r\nORIGIN=2\r\nFinal=3\r\nPoint=p\r\n\r\n",
      "Main=1\r\nOrigin=2\r\nfinal=3\r\nPoint=p\r\n\r\n", "Main=1\r\nOrigin=2\r\nFinal=3\r\npoint=p\r\n\r\n",
      "Origin=2\r\nMain=1\r\nFinal=3\r\nPoint=p\r\n\r\n", "Main=1\r\nOrigin=2\r\nPoint=p\r\nFinal=3\r\n\r\n",
      "Main=1\r\nOrigin=2\r\nFinal=3\r\n\r\n", "Origin=2\r\nFinal=3\r\nPoint=p\r\n\r\n",
      "Main=1\r\nOrigin=2\r\nFinal=3\r\nPoint=p\r\nColor=5\r\n\r\n",
      "Main=1\r\nMain=2\r\nOrigin=2\r\nFinal=3\r\nPoint=p\r\n\r\n",
      "Main=1\r\nOrigin=2\r\nFinal=3\r\nPoint=p\r\nPoint=q\r\n\r\n", "Main=1\r\nOrigin=2\r\nFinal=3\r\nPoint\r\n\r\n",
      "Mains=1\r\nOrigin=2\r\nFinal=3\r\nPoint=p\r\n\r\n", "Main=1\r\nOrigin=2\r\nFinal=3\r\nPointer=p\r\n\r\n",
      // Names a byte away from a key, at their first, middle and last byte.
      "Xain=1\r\nOrigin=2\r\nFinal=3\r\nPoint=p\r\n\r\n", "Main=1\r\nOriXin=2\r\nFinal=3\r\nPoint=p\r\n\r\n",
      "Main=1\r\nOrigin=2\r\nFinaX=3\r\nPoint=p\r\n\r\n", "Main=1\r\nOrigin=2\r\nFinal=3\r\nPoinX=p\r\n\r\n",
      // Lines outside the saved form.
      "Main=1\r\nOrigin = 2\r\nFinal=3\r\nPoint=p\r\n\r\n", "Main=1\r\nOrigin=2\r\nFinal=3\r\nPoint=p \r\n\r\n",
      "Main=1\r\nOrigin=2\r\nFinal=3\r\nPoint=p\r\n", "Main=1\r\nOrigin=2\r\nFinal=3\r\nPoint=p\r\n\r\n\r\n",
      "Main=1\nOrigin=2\nFinal=3\nPoint=p\n\n", "Main=1\r\nOrigin=2\r\nFinal=3\r\nPoint=p\rq\r\n\r\n",
      "Main=1\r\nOrigin=2\r\nFinal=3\r\nPoint=p\r\n; note\r\n\r\n", "\r\nMain=1\r\nOrigin=2\r\nFinal=3\r\nPoint=p\r\n",
  };
  for (const std::string& body : kBodies) {
    const std::string head = "[RerederurIvad]\r\nLinks=4\r\n\r\n";
    Repaired(head + "[Link0]\r\n" + body + "[Link1]\r\n" + kept + "[Link2]\r\n" + dropped + "[Link3]\r\n" + body);
    // The body last, without the break of its last line.
    Repaired(head + "[Link0]\r\n" + kept + "[Link1]\r\n" + body.substr(0, body.size() - 2));
  }
  // One case told in full: the link in the written form is copied whole,
  // the one beside it rewritten.
  EXPECT_EQ(Repaired("[RerederurIvad]\r\nLinks=3\r\n\r\n[Link0]\r\n" + dropped + "[Link1]\r\n" + kept +
                     "[Link2]\r\nMain=01\r\nOrigin=2\r\nFinal=3\r\nPoint=p\r\n\r\n"),
            "[RerederurIvad]\r\nLinks=2\r\n\r\n" + Kept(0, "1", "2", "3", "10,20") + Kept(1, "1", "2", "3", "p"));
}

// A Point line (and a line of the table) of every length at a border of the
// written lines' storage, in a link read key by key (its "point" key is in
// another letter case) and followed by a kept link in the written form:
// each comes out whole, and so does everything after it.
TEST(Repair, LongLinesAtEveryStorageBorder) {
  for (std::size_t length : test::kStorageBorders) {
    const std::string point = test::Letters(length - 6);  // "Point=" + point: length bytes
    const std::string table_line = "x=" + test::Letters(length - 2);
    const std::string in = "[RerederurIvad]\r\nLinks=3\r\n" + table_line + "\r\n\r\n" +
                           Link(0, "Main=1\r\nOrigin=2\r\nFinal=3\r\npoint=" + point + "\r\n\r\n") +
                           Link(1, "Main=0\r\nOrigin=-1\r\nFinal=3\r\nPoint=" + point + "\r\n\r\n") +
                           Kept(2, "4", "5", "6", "PZ");
    const std::string want = "[RerederurIvad]\r\nLinks=2\r\n" + table_line + "\r\n\r\n" +
                             Kept(0, "1", "2", "3", point) + Kept(1, "4", "5", "6", "PZ");
    const std::string repaired = Repaired(in);
    EXPECT_TRUE(repaired == want) << length << ": " << repaired.size() << " bytes, " << want.size() << " wanted";
  }
}

// Documents larger than a batch of the walk over the names and than the
// writer's first buffer: the table and the links on both sides of a batch's
// border, the first section a link, links out of order and held twice
// across it, links past the count, and Points of every length about the
// one up to which a rewritten link is made in one piece. Every other link
// is in the written form (moved whole), the rest rewritten.
TEST(Repair, LinksAcrossTheWalksBatchesAndTheWritersBuffer) {
  const std::size_t kPoints[] = {0, 1, 1023, 1024, 1025, 3000};
  const auto point = [&](int i) { return test::Letters(kPoints[i / 2 % 6]); };
  const auto origin = [](int i) { return i % 3 == 1 ? std::string("-1") : std::to_string(i); };
  const auto link = [&](int i) {
    return "[Link" + std::to_string(i) + "]\r\n" + (i % 2 ? "main=" : "Main=") + std::to_string(i % 7) +
           "\r\nOrigin=" + origin(i) + "\r\nFinal=" + std::to_string(i % 5) + "\r\nPoint=" + point(i) + "\r\n\r\n";
  };
  const auto links = [&](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += link(i);
    return text;
  };
  for (int n : {254, 255, 256, 257, 512, 513}) {
    SCOPED_TRACE(n);
    const std::string table = "[RerederurIvad]\r\nLinks=" + std::to_string(n) + "\r\n\r\n";
    std::string want = "\r\n";
    int kept = 0;
    for (int i = 0; i < n; ++i)
      if (origin(i) != "-1")
        want += Kept(kept++, std::to_string(i % 7), origin(i), std::to_string(i % 5), point(i));
    want = "[RerederurIvad]\r\nLinks=" + std::to_string(kept) + "\r\n" + want;
    EXPECT_EQ(Repaired(table + links(0, n)), want) << "the table first";
    Repaired(links(0, n) + table);  // the first section Link0, the table at the border
    Repaired(table + links(1, n) + link(0));  // out of order across the border
    Repaired(table + links(0, n) + link(n - 250));  // held twice, the later one past the border
    Repaired(table + link(n + 1) + links(0, n) + link(n) + link(-1));  // past the count
    Repaired(table + link(n + 1000) + links(1, n) + link(0) + link(-1));  // past it, out of order
  }
}

// Near the top of the range the temporaries' names wrap to negative indices.
// Link0 goes to the temporary 2147483647, Link5 to -2147483648; both are
// removed again in the second pass, and with them what the sections of those
// names held before. A held [Link2147483647] alone sends the repair down the
// step-by-step road; without it only [Link-2147483648], the longest link
// name, keeps the direct road off.
TEST(Repair, CountNearTheTopOfTheRange) {
  const std::string head = "[RerederurIvad]\r\nLinks=2147483647\r\n" + Link(0, "Origin=1\r\nFinal=1\r\n") +
                           Link(5, "Origin=2\r\nFinal=2\r\n") + "[Link-2147483648]\r\nMain=7\r\nkeep=1\r\n";
  const std::string repaired = "[RerederurIvad]\r\nLinks=2\r\n\r\n" + Kept(0, "0", "1", "1") + Kept(1, "0", "2", "2");
  const struct { const char* name; std::string in; } kCases[] = {
      {"[Link2147483647] held", head + "[Link2147483647]\r\nuntouched=1\r\n"},
      {"[Link-2147483648] alone", head},
  };
  for (const auto& c : kCases) EXPECT_EQ(Repaired(c.in), repaired) << c.name;
}

TEST(Repair, OwnOutputIsUnchanged) {
  std::string once = Repaired(test::Fixture("damaged.ini"));
  EXPECT_EQ(Repaired(once), once);
}

}  // namespace
}  // namespace linkfix
