#include "app/link_check.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "app/repair.h"
#include "ini/file_io.h"
#include "ini/ini_document.h"

namespace linkfix {
namespace {

constexpr std::string_view kTable = "RerederurIvad";
constexpr std::string_view kCount = "Links";

// The index of a link section's name as the repair reads it: "Link" in any
// letter case and a number in the form WriteNumber writes (no leading
// zero, no plus sign, "-" only before a number other than 0).
std::optional<std::int32_t> LinkIndexOf(std::string_view name, const TCodePage& cp) {
  if (name.size() < 5 || name.size() > 15 || !cp.FoldedEquals(name.substr(0, 4), "LINK")) return std::nullopt;
  std::string_view digits = name.substr(4);
  const bool negative = digits[0] == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || negative))) return std::nullopt;
  std::int64_t value = 0;  // at most 11 digits: no overflow in 64 bits
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

struct THeldLink {
  std::int32_t index;
  TSectionId section;
  std::size_t place;  // the section's place in the document, from 0
};

// What one walk over the sections finds: the table that a lookup of its
// name finds (the last of that name), and for each link index below the
// count the section a lookup of its name finds (again the last), in index
// order. A lookup by name would build the document's name index, which
// every removal of the repair would then have to keep up.
struct TWalk {
  TSectionId table = kNoSection;
  std::int32_t count = 0;
  std::vector<THeldLink> links;
  std::size_t sections = 0;
  bool twice = false;                 // a link index below the count is held more than once
  std::vector<std::int32_t> others;   // link names outside 0 to count - 1
};

TWalk Walk(const TIniDocument& doc) {
  const TCodePage& cp = DocumentCodePage(doc);
  const std::string table = cp.FoldName(kTable);
  TWalk walk;
  // One walk: the count is known only once the last table is found.
  for (TSectionId id = FirstSection(doc); id != kNoSection; id = NextSection(doc, id), ++walk.sections) {
    std::string_view name = SectionName(doc, id);
    if (cp.FoldedEquals(name, table)) walk.table = id;
    else if (std::optional<std::int32_t> index = LinkIndexOf(name, cp))
      walk.links.push_back({*index, id, walk.sections});
  }
  walk.count = ReadNumber(doc, walk.table, kCount, 0);
  std::erase_if(walk.links, [&](const THeldLink& link) {
    bool outside = link.index < 0 || link.index >= walk.count;
    if (outside) walk.others.push_back(link.index);
    return outside;
  });
  // Usually in order already: a file lists its links by number. Among
  // sections of one index the last in the document stays.
  auto by_index = [](const THeldLink& a, const THeldLink& b) { return a.index < b.index; };
  if (!std::is_sorted(walk.links.begin(), walk.links.end(), by_index))
    std::stable_sort(walk.links.begin(), walk.links.end(), by_index);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < walk.links.size(); ++i) {
    if (kept > 0 && walk.links[kept - 1].index == walk.links[i].index) {
      walk.links[kept - 1] = walk.links[i];
      walk.twice = true;
    } else {
      walk.links[kept++] = walk.links[i];
    }
  }
  walk.links.resize(kept);
  return walk;
}

// The links the repair keeps: those whose Origin and Final both read as
// numbers other than -1. Each link is decided on its own section alone, so
// this is the repair's count without its copies and removals.
std::int32_t KeptLinks(const TIniDocument& doc, const std::vector<THeldLink>& links) {
  const TKeySet keys(doc, {"Origin", "Final"});
  std::optional<std::string_view> values[2];
  std::int32_t kept = 0;
  for (const THeldLink& link : links) {
    FindValues(doc, link.section, keys, values);
    auto set = [](const std::optional<std::string_view>& v) { return v && ParseNumber(*v).value_or(-1) != -1; };
    if (set(values[0]) && set(values[1])) ++kept;
  }
  return kept;
}

}  // namespace

TLinkCheck CheckDocumentText(std::string_view bytes, const TCodePage& code_page) {
  TIniDocumentPtr doc = ParseDocument(bytes, code_page);
  return CheckDocument(*doc, bytes);
}

TLinkCheck CheckDocument(TIniDocument& doc, std::string_view bytes) {
  TLinkCheck check;
  const TWalk walk = Walk(doc);
  std::optional<std::string> stored;
  if (auto value = FindValue(doc, walk.table, kCount)) stored.emplace(*value);
  check.form_changes = !DocumentTextIs(doc, bytes);
  if (check.form_changes) {
    // A file that is not in the saved form is never what a save writes:
    // only the count of kept links is wanted, not the repair's copies.
    check.changes = true;
    check.kept = KeptLinks(doc, walk.links);
  } else {
    RepairDocument(doc);
    check.changes = !DocumentTextIs(doc, bytes);
    // With a count of zero or less (a missing table too) the repair keeps
    // nothing; otherwise it writes the new count into that very section.
    check.kept = walk.count > 0 ? ReadNumber(doc, walk.table, kCount, 0) : 0;
  }
  check.dropped = static_cast<std::int64_t>(walk.links.size()) - check.kept;
  check.count_changes = stored != FormatNumber(check.kept);
  return check;
}

std::optional<TLinkCheck> CheckLinks(const std::string& path, const TCodePage& code_page) {
  if (path.empty()) return std::nullopt;
  // Loaded as the repair loads it; the file (and its lock) is let go once
  // read, before the repair runs on the document.
  TIniDocumentPtr doc = LoadDocument(path, code_page);
  std::optional<std::string_view> bytes = LetGoOfFile(*doc);
  if (!bytes) return std::nullopt;
  return CheckDocument(*doc, *bytes);
}

}  // namespace linkfix
