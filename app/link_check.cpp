#include "app/link_check.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/repair.h"
#include "ini/errors.h"
#include "ini/ini_document.h"

namespace linkfix {
namespace {

// The links the repair keeps. Each link is decided on its own section
// alone, so this is the repair's count without its copies and removals.
std::int32_t KeptLinks(const TIniDocument& doc, const TLinkSections& found) {
  const TKeySet keys(doc, kLinkKeys);
  std::optional<std::string_view> values[4];
  std::int32_t kept = 0;
  ForEachHeldLink(found, [&](TSectionId link) {
    FindValues(doc, link, keys, values);
    if (KeepsLink(LinkNumber(values[kOrigin], kUnset), [&] { return LinkNumber(values[kFinal], kUnset); })) ++kept;
  });
  return kept;
}

}  // namespace

TLinkCheck CheckDocument(TIniDocument& doc, std::string_view bytes) {
  TLinkCheck check;
  TLinkSections found;
  check.form_changes = !DocumentTextIs(doc, bytes);
  if (check.form_changes) {
    // A file that is not in the saved form is never what a save writes:
    // only the count of kept links is wanted, not the repair's copies.
    found = FindLinkSections(doc);
    check.changes = true;
    check.kept = KeptLinks(doc, found);
  } else {
    // The repair tells what it found, so the table is looked for once.
    RepairDocument(doc, found);
    check.changes = !DocumentTextIs(doc, bytes);
    // With a count of zero or less (a missing table too) the repair keeps
    // nothing; otherwise it writes the new count into that very section.
    check.kept = found.count > 0 ? ReadNumber(doc, found.table, kCountKey, 0) : 0;
  }
  check.dropped = static_cast<std::int64_t>(found.held_count) - check.kept;
  check.count_changes = found.count_text != FormatNumber(check.kept);
  return check;
}

std::optional<TLinkCheck> CheckLinks(const std::string& path, const TCodePage& code_page) {
  if (path.empty()) return std::nullopt;
  // Loaded as the repair loads it; the file (and its lock) is let go once
  // read, before the repair runs on the document.
  TIniDocumentPtr doc = LoadLinkDocument(path, code_page);
  std::optional<std::string_view> bytes = LetGoOfFile(*doc);
  if (!bytes) {
    // The load takes a folder for no file (the repair then fails to create
    // one); the check says what is there.
    std::error_code error;
    if (std::filesystem::is_directory(std::filesystem::path(path), error)) throw EFOpenError(path, EISDIR);
    return std::nullopt;
  }
  return CheckDocument(*doc, *bytes);
}

}  // namespace linkfix
