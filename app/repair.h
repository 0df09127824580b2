// The link-table repair: drop every link whose Origin or Final is unset,
// renumber the rest from 0 in their order, and store the new count.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ini/ini_document.h"

namespace linkfix {

// The link table: its section, and the key that holds the count of links.
inline constexpr std::string_view kTableName = "RerederurIvad";
inline constexpr std::string_view kCountKey = "Links";

// A link section's keys, in the order the repair writes them: one walk over
// a link's lines finds them all (FindValues with a TKeySet of these).
inline constexpr const auto& kLinkKeys = kLinkLineKeys;
enum TLinkKey { kMain, kOrigin, kFinal, kPoint };

// The repair keeps a link when its Origin and Final both read as numbers
// other than -1; a missing one, or one that is no number, reads as -1.
inline constexpr std::int32_t kUnset = -1;
// A link key's value as a number, as ReadNumber reads it: the fallback
// where it is missing or no number.
inline std::int32_t LinkNumber(const std::optional<std::string_view>& value, std::int32_t fallback) {
  return value ? ParseNumber(*value).value_or(fallback) : fallback;
}
// The rule with Final read only where Origin leaves the link's fate open.
template <class F>
bool KeepsLink(std::int32_t origin, F&& read_final) {
  return origin != kUnset && read_final() != kUnset;
}
inline bool KeepsLink(std::int32_t origin, std::int32_t final) {
  return KeepsLink(origin, [final] { return final; });
}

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
// The link table as the repair and the check find it. A name finds the
// last section of that name, as every lookup by name does: `table` is the
// last table section, and a link index held by several sections is held
// by the last of them. `count` is the count the table holds (0 where it
// holds none); the held links are the link sections whose index is below
// the count, `held_count` of them, one an index, and `in_order` says
// whether they stand in the document in index order with no index held
// twice; `twice`, whether some index is named by more than one section.
// `others` are the indices of the other link sections (looked for only
// where the count is above 0: below it, no section is held).
struct TLinkSections {
  TSectionId table = kNoSection;
  std::int32_t count = 0;
  // The count's text as the table holds it, none where it holds none.
  std::optional<std::string> count_text;
  std::size_t held_count = 0;
  bool in_order = true;
  bool twice = false;
  // The held links: in order, a bit a section id (bit id % 64 of word
  // id / 64); otherwise listed in index order.
  std::vector<std::uint64_t> held_at;
  std::vector<THeldLink> held;
  std::vector<std::int32_t> others;
};
TLinkSections FindLinkSections(const TIniDocument& document);

// Calls f(section) for each held link, in index order.
template <class F>
void ForEachHeldLink(const TLinkSections& links, F&& f) {
  if (!links.held_at.empty()) {
    for (std::size_t word = 0; word < links.held_at.size(); ++word)
      for (std::uint64_t bits = links.held_at[word]; bits != 0; bits &= bits - 1)
        f(static_cast<TSectionId>(word * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
    return;
  }
  for (const THeldLink& h : links.held) f(h.section);
}

// The repair of a loaded document, in memory.
void RepairDocument(TIniDocument& document);
// The same, and `found` is the link table as it found it before it changed
// anything, so that the check need not look for it again.
void RepairDocument(TIniDocument& document, TLinkSections& found);

// The repair done literally step by step through named lookups: two passes
// over the link sections through temporaries named from the count upward.
// RepairDocument gives the same document; it takes a direct road when no
// link or temporary name is held twice, and this one otherwise.
void RepairDocumentStepwise(TIniDocument& document);

// Loads the document at path, as the repair and the check read it.
TIniDocumentPtr LoadLinkDocument(const std::string& path, const TCodePage& code_page);

// Repairs a document loaded from `bytes` (the file's, as the load read
// them) and says whether its saved text now differs from them: the check's
// `changes` (app/link_check.h), learnt on the road the repair takes anyway.
bool RepairChanges(TIniDocument& document, std::string_view bytes);

// Loads the document at path, repairs it and saves it over the same file;
// where the repair changes no byte of the file, nothing is written. A
// document whose last save into it was cut short is put right first where
// that is provable (app/interrupted_save.h; `put_right` then says so), else
// refused.
void RepairLinks(const std::string& path, const TCodePage& code_page, bool* put_right = nullptr);

}  // namespace linkfix
