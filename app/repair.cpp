#include "app/repair.h"

#include <algorithm>
#include <climits>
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

// The index a section name gives a link, when it is "Link" (any letter
// case) and a number in the exact form WriteNumber writes. Folding changes
// only ASCII letters among ASCII bytes and never makes an ASCII byte of a
// double-byte character here, so a byte test is the folded comparison.
std::optional<std::int32_t> LinkIndexOf(std::string_view name) {
  if (name.size() < 5 || name.size() > 15) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i)
    if ((name[i] | 0x20) != "link"[i]) return std::nullopt;
  // Only the exact form WriteNumber writes: an optional minus, then digits
  // without a leading zero (a lone "0" apart), within 32 bits.
  std::string_view digits = name.substr(4);
  std::size_t first = digits[0] == '-' ? 1 : 0;
  if (first == digits.size() || (digits[first] == '0' && (digits.size() > first + 1 || first == 1)))
    return std::nullopt;
  std::int64_t value = 0;  // at most 11 digits: no overflow in 64 bits
  for (std::size_t i = first; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
    value = value * 10 + (digits[i] - '0');
  }
  if (first == 1) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Copies the four keys of a link, each read and then written in turn.
void CopyLink(TIniDocument& doc, const std::string& from, const std::string& to) {
  WriteNumber(doc, to, "Main", ReadNumber(doc, from, "Main", 0));
  WriteNumber(doc, to, "Origin", ReadNumber(doc, from, "Origin", -1));
  WriteNumber(doc, to, "Final", ReadNumber(doc, from, "Final", -1));
  WriteValue(doc, to, "Point", ReadValue(doc, from, "Point", ""));
}

struct THeld {
  std::int32_t index;
  TSectionId section;
  bool operator<(const THeld& o) const { return index < o.index; }
};

// The direct road: when every held link index below the count has one
// section and no section bears a temporary's name, the two passes come down
// to removing the held link sections, appending the kept links as Link0,
// Link1, ... and setting the count; this does that without a lookup by
// name. Returns false, having changed nothing, when the document needs the
// passes as they are.
bool RepairDirect(TIniDocument& doc) {
  const TCodePage& cp = DocumentCodePage(doc);
  const std::string table = cp.FoldName(kTable);
  TSectionId table_section = kNoSection;
  for (TSectionId id = FirstSection(doc); id != kNoSection; id = NextSection(doc, id)) {
    std::string_view name = SectionName(doc, id);
    if (cp.FoldedEquals(name, table)) table_section = id;
  }
  const std::int32_t n = ReadNumber(doc, table_section, kCount, 0);

  std::vector<THeld> held;
  std::vector<std::int32_t> others;  // link names outside the count
  if (n > 0) held.reserve(SectionCount(doc));  // one block, never copied as it fills
  // With a count of zero or less no section is a held link.
  for (TSectionId id = n > 0 ? FirstSection(doc) : kNoSection; id != kNoSection; id = NextSection(doc, id)) {
    std::optional<std::int32_t> index = LinkIndexOf(SectionName(doc, id));
    if (!index) continue;
    if (*index >= 0 && *index < n) held.push_back({*index, id});
    else others.push_back(*index);
  }
  // Usually in order already: the file lists its links by number.
  if (!std::is_sorted(held.begin(), held.end())) std::sort(held.begin(), held.end());
  for (std::size_t i = 1; i < held.size(); ++i)
    if (held[i].index == held[i - 1].index) return false;
  // The temporaries would be named for n, n + 1, ... up to one per held
  // link; a link name outside the count may be one of them.
  for (std::int32_t index : others)
    if (static_cast<std::uint32_t>(index) - static_cast<std::uint32_t>(n) < held.size()) return false;

  // Kept links go to the end as they are met; the held sections are left by
  // id, not by name, so the new names cannot be confused with them.
  std::int32_t kept = 0;
  std::string main, origin_line, final_line, point;
  const TKeySet keys(doc, {"Origin", "Final", "Main", "Point"});
  std::optional<std::string_view> values[4];
  auto number = [&](int i, std::int32_t fallback) {
    return values[i] ? ParseNumber(*values[i]).value_or(fallback) : fallback;
  };
  for (const THeld& h : held) {
    FindValues(doc, h.section, keys, values);
    std::int32_t origin = number(0, -1);
    std::int32_t final = number(1, -1);
    if (origin != -1 && final != -1) {
      main.assign("Main=").append(FormatNumber(number(2, 0)));
      origin_line.assign("Origin=").append(FormatNumber(origin));
      final_line.assign("Final=").append(FormatNumber(final));
      point.assign("Point=").append(values[3].value_or(""));
      AppendSection(doc, LinkName(kept++), {main, origin_line, final_line, point});
    }
    RemoveSection(doc, h.section);
  }

  std::string count = FormatNumber(kept);
  if (table_section != kNoSection) WriteValue(doc, table_section, kCount, count);
  else AppendSection(doc, kTable, {std::string(kCount) + "=" + count});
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

void RepairDocument(TIniDocument& doc) {
  if (!RepairDirect(doc)) RepairDocumentStepwise(doc);
}

void RepairLinks(const std::string& path, const TCodePage& code_page) {
  TIniDocumentPtr doc = LoadDocument(path, code_page);
  RepairDocument(*doc);
  SaveDocument(*doc);
}

}  // namespace linkfix
