// The link-table repair: drop every link whose Origin or Final is unset,
// renumber the rest from 0 in their order, and store the new count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ini/ini_document.h"

namespace linkfix {

// The index a section name gives a link: "Link" in any letter case and a
// number in the exact form WriteNumber writes (no leading zero, no plus
// sign, "-" only before a number other than 0). Folding changes only ASCII
// letters among ASCII bytes and never makes an ASCII byte of a double-byte
// character, so a byte test is the folded comparison in every code page.
std::optional<std::int32_t> LinkIndexOf(std::string_view name);

struct THeldLink {
  std::int32_t index;
  TSectionId section;
};
// The link table as the repair finds it: the table section a lookup of its
// name finds (the last of that name) and the count it holds (0 where it
// holds none); the link sections whose index is below the count (held),
// how many, and whether they stand in the document in index order, each
// index once; the indices of the other link sections (looked for only
// where the count is above 0: below it, no section is held). Held links in
// order are marked in `held_at`, a bit by section id; others are listed in
// `held` in index order (document order among sections of one index).
struct TLinkSections {
  TSectionId table = kNoSection;
  std::int32_t count = 0;
  std::size_t held_count = 0;
  bool in_order = true;
  std::vector<bool> held_at;
  std::vector<THeldLink> held;
  std::vector<std::int32_t> others;
};
TLinkSections FindLinkSections(const TIniDocument& document);

// The repair of a loaded document, in memory.
void RepairDocument(TIniDocument& document);

// The repair done literally step by step through named lookups: two passes
// over the link sections through temporaries named from the count upward.
// RepairDocument gives the same document; it takes a direct road when no
// link or temporary name is held twice, and this one otherwise.
void RepairDocumentStepwise(TIniDocument& document);

// Loads the document at path, repairs it and saves it over the same file.
void RepairLinks(const std::string& path, const TCodePage& code_page);

}  // namespace linkfix
