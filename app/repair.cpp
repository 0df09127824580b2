#include "app/repair.h"

#include "app/interrupted_save.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <span>
#include <vector>

#include "ini/save_policy.h"

namespace linkfix {
namespace {

// The section name of link i: "Link" and the number as WriteNumber writes it.
std::string LinkName(std::int32_t index) { return "Link" + FormatNumber(index); }

// The same name in a buffer of the caller's, made a million times by the
// direct road: no string is built.
struct TLinkName {
  char bytes[4 + kFormattedNumberMax];
  std::string_view Of(std::int32_t index) {
    std::memcpy(bytes, "Link", 4);
    return {bytes, 4 + FormatNumber(index, bytes + 4)};
  }
};

// n + k in 32-bit two's-complement, as the temporaries are named.
std::int32_t WrapAdd(std::int32_t n, std::int64_t k) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(n) + static_cast<std::uint32_t>(k));
}

}  // namespace

std::optional<std::int32_t> LinkIndexOf(std::string_view name) {
  if (name.size() < 5 || name.size() > 15) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i)
    if ((name[i] | 0x20) != "link"[i]) return std::nullopt;
  return ParseWrittenNumber(name.substr(4));
}

TLinkSections FindLinkSections(const TIniDocument& doc) {
  const TCodePage& cp = DocumentCodePage(doc);
  const std::string table = cp.FoldName(kTableName);
  TLinkSections found;
  // The walks over the names go a batch at a time, straight over the records.
  TNamedSection batch[256];
  const auto for_each_name = [&](std::size_t length, auto&& f) {
    for (std::size_t from = 0, n; (n = NextNamedSections(doc, from, batch, length)) != 0;)
      for (const TNamedSection& s : std::span(batch, n)) f(s);
  };
  for_each_name(table.size(), [&](const TNamedSection& s) {
    if (cp.FoldedEquals(s.name, table)) found.table = s.id;
  });
  if (const std::optional<std::string_view> value = FindValue(doc, found.table, kCountKey)) found.count_text.emplace(*value);
  found.count = LinkNumber(found.count_text, 0);
  // With the count known: which link sections are held, in document order,
  // and whether they already stand in index order (as a file lists its
  // links), so that a walk in document order meets them in index order.
  // With a count of zero or less none is, and no name is read.
  if (found.count <= 0) return found;
  // A bit a section id marks the held ones: a list of a million links
  // would hold 8 MB beside the document until the save.
  std::int32_t previous = -1;
  for_each_name(kAnyLength, [&](const TNamedSection& s) {
    const std::optional<std::int32_t> index = LinkIndexOf(s.name);
    if (!index) return;
    if (*index < 0 || *index >= found.count) {
      found.others.push_back(*index);
      return;
    }
    ++found.held_count;
    if (*index <= previous) found.in_order = false;
    previous = *index;
    const std::size_t word = s.id / 64;
    if (word >= found.held_at.size()) found.held_at.resize(word + 1);
    found.held_at[word] |= std::uint64_t{1} << (s.id % 64);
  });
  if (found.in_order) return found;
  found.held.reserve(found.held_count);
  ForEachHeldLink(found, [&](TSectionId id) { found.held.push_back({*LinkIndexOf(SectionName(doc, id)), id}); });
  found.held_at.clear();
  found.held_at.shrink_to_fit();
  std::stable_sort(found.held.begin(), found.held.end(),
                   [](const THeldLink& a, const THeldLink& b) { return a.index < b.index; });
  // Of the sections that name one index, the last in the document is held.
  std::size_t kept = 0;
  for (const THeldLink& h : found.held) {
    if (kept > 0 && found.held[kept - 1].index == h.index) {
      found.twice = true;
      found.held[kept - 1] = h;
    } else {
      found.held[kept++] = h;
    }
  }
  found.held.resize(kept);
  found.held_count = kept;
  return found;
}

namespace {

// Copies the four keys of a link, each read and then written in turn.
void CopyLink(TIniDocument& doc, const std::string& from, const std::string& to) {
  WriteNumber(doc, to, "Main", ReadNumber(doc, from, "Main", 0));
  WriteNumber(doc, to, "Origin", ReadNumber(doc, from, "Origin", kUnset));
  WriteNumber(doc, to, "Final", ReadNumber(doc, from, "Final", kUnset));
  WriteValue(doc, to, "Point", ReadValue(doc, from, "Point", ""));
}

// The direct road: when every held link index below the count has one
// section and no section bears a temporary's name, the two passes come down
// to removing the held link sections, appending the kept links as Link0,
// Link1, ... and setting the count; this does that without a lookup by
// name. Returns false, having changed nothing, when the document needs the
// passes as they are.
bool RepairDirect(TIniDocument& doc, TLinkSections& links) {
  links = FindLinkSections(doc);
  if (links.twice) return false;
  // The temporaries would be named for n, n + 1, ... up to one per held
  // link; a link name outside the count may be one of them.
  for (std::int32_t index : links.others)
    if (static_cast<std::uint32_t>(index) - static_cast<std::uint32_t>(links.count) < links.held_count) return false;

  // Kept links go to the end as they are met; the held sections are left by
  // id, not by name, so the new names cannot be confused with them. A link
  // whose lines are already what its copy's would be ("Main=", "Origin="
  // and "Final=" with numbers as WriteNumber writes them, then "Point=",
  // in the saved form) is moved whole (the link road); any other has its
  // copy's lines written.
  std::int32_t kept = 0;
  TLinkName name;
  const TKeySet keys(doc, kLinkKeys);
  std::optional<std::string_view> values[4];
  auto repair = [&](TSectionId section) {
    // FindValues says, from the same walk, whether the lines are the keys alone in the saved form.
    // A number is read only where the link's fate or its form waits on it:
    // an Origin that reads as unset drops the link whatever else it holds.
    if (FindValues(doc, section, keys, values)) {
      const auto origin = ParseWrittenNumber(*values[kOrigin]);
      if (origin == kUnset) return RemoveSection(doc, section);
      if (const auto final = origin ? ParseWrittenNumber(*values[kFinal]) : std::nullopt;
          final && ParseWrittenNumber(*values[kMain])) {
        if (KeepsLink(*origin, *final)) MoveSection(doc, section, name.Of(kept++));
        else RemoveSection(doc, section);
        return;
      }
    }
    const std::int32_t origin = LinkNumber(values[kOrigin], kUnset);
    std::int32_t final = kUnset;
    // Its numbers and the span of its Point value, which is not copied.
    if (KeepsLink(origin, [&] { return final = LinkNumber(values[kFinal], kUnset); }))
      AppendLink(doc, name.Of(kept++), LinkNumber(values[kMain], 0), origin, final, values[kPoint].value_or(""));
    RemoveSection(doc, section);
  };
  // Held links in order are walked in document order; the kept ones
  // appended meanwhile come after the last section walked.
  ForEachHeldLink(links, repair);

  std::string count = FormatNumber(kept);
  if (links.table != kNoSection) WriteValue(doc, links.table, kCountKey, count);
  else AppendSection(doc, kTableName, {std::string(kCountKey) + "=" + count});
  return true;
}

// The indices below `count` of the link sections the document holds, in
// ascending order, each once. Indices without a section would change
// nothing, so a count of two billion costs no more than the sections held.
std::vector<std::int32_t> HeldLinkIndices(const TIniDocument& doc, std::int32_t count) {
  std::vector<std::int32_t> held;
  for (TSectionId id = FirstSection(doc); id != kNoSection; id = NextSection(doc, id)) {
    std::optional<std::int32_t> index = LinkIndexOf(SectionName(doc, id));
    if (index && *index >= 0 && *index < count) held.push_back(*index);
  }
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  return held;
}

}  // namespace

void RepairDocumentStepwise(TIniDocument& doc) {
  const std::int32_t n = ReadNumber(doc, kTableName, kCountKey, 0);
  std::int64_t k = 0;

  // Pass 1: keep the set links as temporaries named from n upward.
  for (std::int32_t i : HeldLinkIndices(doc, n)) {
    std::string name = LinkName(i);
    std::int32_t origin = ReadNumber(doc, name, "Origin", kUnset);
    std::int32_t final = ReadNumber(doc, name, "Final", kUnset);
    if (KeepsLink(origin, final)) {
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

  WriteNumber(doc, kTableName, kCountKey, static_cast<std::int32_t>(k));
}

void RepairDocument(TIniDocument& doc, TLinkSections& found) {
  if (!RepairDirect(doc, found)) RepairDocumentStepwise(doc);
}

void RepairDocument(TIniDocument& doc) {
  TLinkSections found;
  RepairDocument(doc, found);
}

TIniDocumentPtr LoadLinkDocument(const std::string& path, const TCodePage& code_page) {
  return LoadDocument(path, code_page);
}

bool RepairChanges(TIniDocument& doc, std::string_view bytes) {
  RepairDocument(doc);
  // The compare stops at the first byte that differs. The file gives back
  // only removed sections' memory, and a repair that removed a section
  // never gives the same text, so every loaded byte read here is there.
  return !DocumentTextIs(doc, bytes);
}

void RepairLinks(const std::string& path, const TCodePage& code_page, bool* put_right) {
  // A document an interrupted save left is put right here or refused, so
  // what follows sees the old bytes or a document no save tore.
  TIniDocumentPtr doc = LoadPuttingRight(path, code_page, put_right);
  TSaveFacts facts;
  if (const std::optional<std::string_view> loaded = LoadedBytes(*doc)) {
    facts.text_unchanged = !RepairChanges(*doc, *loaded);
  } else {
    facts.nothing_there = true;
    RepairDocument(*doc);
  }
  if (ChooseSaveRoad(facts).kind == TRoadKind::kNone) return;
  SaveDocument(*doc);
}

}  // namespace linkfix
