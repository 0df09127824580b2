#include "app/link_check.h"

#include <vector>

#include "app/repair.h"
#include "ini/ini_document.h"

namespace linkfix {
namespace {

constexpr std::string_view kCount = "Links";

// The link sections the repair reads, one for each index below the count:
// a lookup of a name finds the last section of that name.
std::vector<TSectionId> ReadLinks(const TLinkSections& found) {
  std::vector<TSectionId> links;
  if (found.in_order) {
    links.reserve(found.held_count);
    for (std::size_t id = 0; id < found.held_at.size(); ++id)
      if (found.held_at[id]) links.push_back(static_cast<TSectionId>(id));
    return links;
  }
  for (std::size_t i = 0; i < found.held.size(); ++i) {
    if (i > 0 && found.held[i - 1].index == found.held[i].index) links.back() = found.held[i].section;
    else links.push_back(found.held[i].section);
  }
  return links;
}

// The links the repair keeps: those whose Origin and Final both read as
// numbers other than -1. Each link is decided on its own section alone, so
// this is the repair's count without its copies and removals.
std::int32_t KeptLinks(const TIniDocument& doc, const std::vector<TSectionId>& links) {
  const TKeySet keys(doc, {"Origin", "Final"});
  std::optional<std::string_view> values[2];
  std::int32_t kept = 0;
  for (TSectionId link : links) {
    FindValues(doc, link, keys, values);
    auto set = [](const std::optional<std::string_view>& v) { return v && ParseNumber(*v).value_or(-1) != -1; };
    if (set(values[0]) && set(values[1])) ++kept;
  }
  return kept;
}

}  // namespace

TLinkCheck CheckDocument(TIniDocument& doc, std::string_view bytes) {
  TLinkCheck check;
  const TLinkSections found = FindLinkSections(doc);
  const TSectionId table = found.table;
  const std::int32_t count = found.count;
  std::int64_t held = 0;  // indices below the count with a section
  std::optional<std::string> stored;
  if (auto value = FindValue(doc, table, kCount)) stored.emplace(*value);
  check.form_changes = !DocumentTextIs(doc, bytes);
  if (check.form_changes) {
    // A file that is not in the saved form is never what a save writes:
    // only the count of kept links is wanted, not the repair's copies.
    check.changes = true;
    const std::vector<TSectionId> links = ReadLinks(found);
    held = static_cast<std::int64_t>(links.size());
    check.kept = KeptLinks(doc, links);
  } else {
    held = found.in_order ? static_cast<std::int64_t>(found.held_count)
                          : static_cast<std::int64_t>(ReadLinks(found).size());
    RepairDocument(doc);
    check.changes = !DocumentTextIs(doc, bytes);
    // With a count of zero or less (a missing table too) the repair keeps
    // nothing; otherwise it writes the new count into that very section.
    check.kept = count > 0 ? ReadNumber(doc, table, kCount, 0) : 0;
  }
  check.dropped = held - check.kept;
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
