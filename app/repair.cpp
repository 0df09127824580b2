#include "app/repair.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace linkfix {
namespace {

constexpr std::string_view kTable = "RerederurIvad";
constexpr std::string_view kCount = "Links";

// The section name of link i: "Link" and the number as WriteNumber writes it.
std::string LinkName(std::int32_t index) { return "Link" + FormatNumber(index); }

// n + k in 32-bit two's-complement, as the temporaries are named.
std::int32_t WrapAdd(std::int32_t n, std::int64_t k) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(n) + static_cast<std::uint32_t>(k));
}

// The indices below `count` of the link sections the document holds, in
// ascending order, each once. Indices without a section would change
// nothing, so a count of two billion costs no more than the sections held.
std::vector<std::int32_t> HeldLinkIndices(const TIniDocument& doc, std::int32_t count) {
  std::vector<std::int32_t> held;
  const TCodePage& cp = doc.code_page();
  for (const TIniSection& section : doc) {
    std::string_view name = section.name();
    if (name.size() < 5 || name.size() > 14) continue;
    std::string folded = cp.FoldName(name);
    if (folded.compare(0, 4, "LINK") != 0) continue;
    std::optional<std::int32_t> index = ParseNumber(std::string_view(folded).substr(4));
    // Only the exact form WriteNumber writes names a link section.
    if (!index || *index < 0 || *index >= count || FormatNumber(*index) != folded.substr(4)) continue;
    held.push_back(*index);
  }
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  return held;
}

// Copies the four keys of a link, each read and then written in turn.
void CopyLink(TIniDocument& doc, const std::string& from, const std::string& to) {
  WriteNumber(doc, to, "Main", ReadNumber(doc, from, "Main", 0));
  WriteNumber(doc, to, "Origin", ReadNumber(doc, from, "Origin", -1));
  WriteNumber(doc, to, "Final", ReadNumber(doc, from, "Final", -1));
  WriteValue(doc, to, "Point", ReadValue(doc, from, "Point", ""));
}

}  // namespace

void RepairDocument(TIniDocument& doc) {
  const std::int32_t n = ReadNumber(doc, kTable, kCount, 0);
  std::int64_t k = 0;

  // Pass 1: keep the set links as temporaries named from n upward.
  for (std::int32_t i : HeldLinkIndices(doc, n)) {
    std::string name = LinkName(i);
    std::int32_t origin = ReadNumber(doc, name, "Origin", -1);
    std::int32_t final = ReadNumber(doc, name, "Final", -1);
    if (origin != -1 && final != -1) {
      CopyLink(doc, name, LinkName(WrapAdd(n, k)));
      ++k;
    }
    RemoveSection(doc, name);
  }

  // Pass 2: move the temporaries to Link0, Link1, ... in order.
  for (std::int64_t j = 0; j < k; ++j) {
    std::string temp = LinkName(WrapAdd(n, j));
    CopyLink(doc, temp, LinkName(static_cast<std::int32_t>(j)));
    RemoveSection(doc, temp);
  }

  WriteNumber(doc, kTable, kCount, static_cast<std::int32_t>(k));
}

void RepairLinks(const std::string& path, const TCodePage& code_page) {
  std::unique_ptr<TIniDocument> doc = LoadDocument(path, code_page);
  RepairDocument(*doc);
  SaveDocument(*doc);
}

}  // namespace linkfix
