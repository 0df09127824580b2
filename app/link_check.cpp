#include "app/link_check.h"

#include <utility>
#include <vector>

#include "app/repair.h"
#include "ini/ini_document.h"

namespace linkfix {
namespace {

constexpr std::string_view kCount = "Links";

// Of the link sections of one index, the one the repair reads: a lookup of
// a name finds the last section of that name.
std::vector<THeldLink> LastOfEachIndex(std::vector<THeldLink> held) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (kept > 0 && held[kept - 1].index == held[i].index) held[kept - 1] = held[i];
    else held[kept++] = held[i];
  }
  held.resize(kept);
  return held;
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
  TLinkSections found = FindLinkSections(doc, true);
  const TSectionId table = found.table;
  const std::int32_t count = found.count;
  const std::vector<THeldLink> links = LastOfEachIndex(std::move(found.held));
  std::optional<std::string> stored;
  if (auto value = FindValue(doc, table, kCount)) stored.emplace(*value);
  check.form_changes = !DocumentTextIs(doc, bytes);
  if (check.form_changes) {
    // A file that is not in the saved form is never what a save writes:
    // only the count of kept links is wanted, not the repair's copies.
    check.changes = true;
    check.kept = KeptLinks(doc, links);
  } else {
    RepairDocument(doc);
    check.changes = !DocumentTextIs(doc, bytes);
    // With a count of zero or less (a missing table too) the repair keeps
    // nothing; otherwise it writes the new count into that very section.
    check.kept = count > 0 ? ReadNumber(doc, table, kCount, 0) : 0;
  }
  check.dropped = static_cast<std::int64_t>(links.size()) - check.kept;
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
