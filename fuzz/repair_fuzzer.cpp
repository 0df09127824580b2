// The repair on arbitrary bytes. Always: no crash, the direct road and the
// step-by-step passes give the same text, the saved text loads again as
// the same document, and its Links counts the Link sections the repair
// wrote, each with a set Origin and Final; the check (and the program,
// which then writes nothing) finds no change exactly where the saved text
// is the bytes themselves. Where no section name
// occurs twice (letter case aside) the outcome is fully known, so it is
// compared with a model of the repair, and repairing the output again must
// change nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>

#include "app/link_check.h"
#include "app/repair.h"
#include "fuzz/fuzz_util.h"

using namespace linkfix;
using namespace linkfix::fuzz;

namespace {

std::string LinkName(std::int32_t i) { return "Link" + FormatNumber(i); }

bool NamesUnique(const TIniDocument& doc) {
  std::set<std::string> seen;
  for (TSectionId s = FirstSection(doc); s != kNoSection; s = NextSection(doc, s))
    if (!seen.insert(DocumentCodePage(doc).FoldName(SectionName(doc, s))).second) return false;
  return true;
}

// The document the repair must leave, for a document whose names are unique.
Shape ModelRepair(const TIniDocument& doc) {
  const TCodePage& cp = DocumentCodePage(doc);
  const std::int32_t n = ReadNumber(doc, "RerederurIvad", "Links", 0);

  // The kept links in index order, with the values they carry over.
  std::vector<std::pair<std::int32_t, std::vector<std::string>>> kept;
  std::set<std::string> removed;
  for (TSectionId s = FirstSection(doc); s != kNoSection; s = NextSection(doc, s)) {
    std::string folded = cp.FoldName(SectionName(doc, s));
    if (folded.rfind("LINK", 0) != 0) continue;
    auto index = ParseNumber(std::string_view(folded).substr(4));
    if (!index || *index < 0 || *index >= n || FormatNumber(*index) != folded.substr(4)) continue;
    removed.insert(folded);
    std::string name(SectionName(doc, s));
    if (ReadNumber(doc, name, "Origin", -1) == -1 || ReadNumber(doc, name, "Final", -1) == -1) continue;
    kept.push_back({*index, {"Main=" + FormatNumber(ReadNumber(doc, name, "Main", 0)),
                             "Origin=" + FormatNumber(ReadNumber(doc, name, "Origin", -1)),
                             "Final=" + FormatNumber(ReadNumber(doc, name, "Final", -1)),
                             "Point=" + ReadValue(doc, name, "Point", "")}});
  }
  std::sort(kept.begin(), kept.end());
  const auto k = static_cast<std::int32_t>(kept.size());
  // The temporaries, named from n upward with 32-bit wrap-around.
  for (std::int32_t j = 0; j < k; ++j)
    removed.insert(cp.FoldName(LinkName(static_cast<std::int32_t>(static_cast<std::uint32_t>(n) +
                                                                   static_cast<std::uint32_t>(j)))));

  Shape out;
  bool table = false;
  for (TSectionId s = FirstSection(doc); s != kNoSection; s = NextSection(doc, s)) {
    std::string folded = cp.FoldName(SectionName(doc, s));
    if (removed.count(folded)) continue;
    out.emplace_back(std::string(SectionName(doc, s)), SectionLines(doc, s));
    if (folded == "REREDERURIVAD") {
      table = true;
      auto& lines = out.back().second;
      // The Links line is the last line whose key name is Links.
      auto hit = lines.end();
      for (auto it = lines.begin(); it != lines.end(); ++it) {
        std::size_t sep = cp.FindSeparator(*it);
        if (sep != std::string::npos && cp.FoldName(std::string_view(*it).substr(0, sep)) == "LINKS") hit = it;
      }
      if (hit != lines.end()) *hit = "Links=" + FormatNumber(k);
      else lines.push_back("Links=" + FormatNumber(k));
    }
  }
  for (std::int32_t j = 0; j < k; ++j) out.emplace_back(LinkName(j), kept[static_cast<std::size_t>(j)].second);
  if (!table) out.push_back({"RerederurIvad", {"Links=" + FormatNumber(k)}});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TCodePage cp = TCodePage::ForId(932);
  auto doc = Parse(bytes, cp);
  const bool unique = NamesUnique(*doc);
  Shape want;
  if (unique) want = ModelRepair(*doc);

  RepairDocument(*doc);
  std::string saved = DocumentText(*doc);
  auto stepwise = Parse(bytes, cp);
  RepairDocumentStepwise(*stepwise);
  FUZZ_CHECK(DocumentText(*stepwise) == saved);
  // As the program reads it: the document's own parse.
  auto noted = ParseDocument(bytes, cp);
  RepairDocument(*noted);
  FUZZ_CHECK(DocumentText(*noted) == saved);
  // Records whose offsets reach only the first few bytes: names and links'
  // Points past them.
  auto narrow = ParseWithOffsetBits(bytes, cp, 2 + static_cast<unsigned>(size % 7));
  RepairDocument(*narrow);
  FUZZ_CHECK(DocumentText(*narrow) == saved);
  auto reloaded = Parse(saved, cp);
  FUZZ_CHECK(ShapeOf(*reloaded) == ShapeOf(*doc));
  // The check finds nothing to change, and the program then writes nothing,
  // exactly where the saved text is the bytes themselves.
  auto checked = Parse(bytes, cp);
  FUZZ_CHECK(CheckDocument(*checked, bytes).changes == (saved != bytes));
  auto unwritten = ParseDocument(bytes, cp);
  FUZZ_CHECK(RepairChanges(*unwritten, bytes) == (saved != bytes));
  FUZZ_CHECK(DocumentText(*unwritten) == saved);

  const std::int32_t links = ReadNumber(*reloaded, "RerederurIvad", "Links", -1);
  FUZZ_CHECK(links >= 0);
  for (std::int32_t j = 0; j < links; ++j) {
    FUZZ_CHECK(FindSection(*reloaded, LinkName(j)) != kNoSection);
    FUZZ_CHECK(ReadNumber(*reloaded, LinkName(j), "Origin", -1) != -1);
    FUZZ_CHECK(ReadNumber(*reloaded, LinkName(j), "Final", -1) != -1);
  }

  if (unique) {
    FUZZ_CHECK(ShapeOf(*reloaded) == want);
    RepairDocument(*reloaded);
    FUZZ_CHECK(DocumentText(*reloaded) == saved);
  }
  return 0;
}
