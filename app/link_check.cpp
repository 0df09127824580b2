#include "app/link_check.h"

#include <algorithm>
#include <charconv>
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

// Thrown by the comparing sink at the first difference: the rest of the
// text need not be made.
struct TDiffers {};

// Compares the text it is given, piece by piece, with the file's bytes.
class TCompareSink : public TByteSink {
 public:
  explicit TCompareSink(std::string_view bytes) : rest_(bytes) {}
  void Write(const char* data, std::size_t size) override {
    if (size > rest_.size() || std::memcmp(data, rest_.data(), size) != 0) throw TDiffers{};
    rest_.remove_prefix(size);
  }
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The saved text of the document is exactly these bytes.
bool SavesAs(const TIniDocument& doc, std::string_view bytes) {
  TCompareSink sink(bytes);
  try {
    WriteDocumentText(doc, sink);
  } catch (const TDiffers&) {
    return false;
  }
  return sink.AtEnd();
}

// The index of a link section's name as the repair reads it: "Link" in any
// letter case and a number in the form WriteNumber writes.
std::optional<std::int32_t> LinkIndexOf(std::string_view name, const TCodePage& cp) {
  if (name.size() < 5 || name.size() > 15 || !cp.FoldedEquals(name.substr(0, 4), "LINK")) return std::nullopt;
  std::string_view digits = name.substr(4);
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || FormatNumber(value) != digits)
    return std::nullopt;
  return value;
}

// How many different link indices below the count the document holds.
std::int64_t HeldLinks(const TIniDocument& doc, std::int32_t count) {
  if (count <= 0) return 0;
  const TCodePage& cp = DocumentCodePage(doc);
  std::vector<std::int32_t> held;
  for (TSectionId id = FirstSection(doc); id != kNoSection; id = NextSection(doc, id)) {
    std::optional<std::int32_t> index = LinkIndexOf(SectionName(doc, id), cp);
    if (index && *index >= 0 && *index < count) held.push_back(*index);
  }
  std::sort(held.begin(), held.end());
  return std::unique(held.begin(), held.end()) - held.begin();
}

// The load refuses a file that is no text: a byte-order mark at its start
// or a NUL byte anywhere.
bool IsText(std::string_view bytes) {
  return !bytes.starts_with("\xEF\xBB\xBF") && !bytes.starts_with("\xFF\xFE") && !bytes.starts_with("\xFE\xFF") &&
         bytes.find('\0') == std::string_view::npos;
}

}  // namespace

TLinkCheck CheckDocumentText(std::string_view bytes, const TCodePage& code_page) {
  TIniDocumentPtr doc = ParseDocument(bytes, code_page);
  TLinkCheck check;
  const std::int32_t count = ReadNumber(*doc, kTable, kCount, 0);
  const std::int64_t held = HeldLinks(*doc, count);
  std::optional<std::string> stored;
  if (auto value = FindValue(*doc, FindSection(*doc, kTable), kCount)) stored.emplace(*value);
  check.form_changes = !SavesAs(*doc, bytes);

  RepairDocument(*doc);
  check.kept = ReadNumber(*doc, kTable, kCount, 0);
  check.dropped = held - check.kept;
  check.count_changes = stored != FormatNumber(check.kept);
  // A file not in the saved form is never what a save writes.
  check.changes = check.form_changes || !SavesAs(*doc, bytes);
  return check;
}

std::optional<TLinkCheck> CheckLinks(const std::string& path, const TCodePage& code_page) {
  if (path.empty()) return std::nullopt;
  std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
  if (!file) return std::nullopt;
  // The copy is the read: the file is let go before the repair runs.
  std::string bytes(file->Bytes());
  file->CheckBytes();
  file.reset();
  if (!IsText(bytes)) throw EFormatError(path);
  return CheckDocumentText(bytes, code_page);
}

}  // namespace linkfix
