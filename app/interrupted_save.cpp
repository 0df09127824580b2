/*
 * Replays the repair on the journal's old bytes to learn what the cut save was writing, and rolls
 * back only if the document matches; loading tries this once, after a refusal.
 */
#include "app/interrupted_save.h"

#include <memory>
#include <string_view>

#include "app/repair.h"
#include "ini/errors.h"
#include "ini/file_io.h"
#include "ini/ini_store.h"
#include "ini/save_mark.h"

namespace linkfix {
namespace {

class TStringSink : public TByteSink {
 public:
  void Write(const char* data, std::size_t size) override { text.append(data, size); }
  std::string text;
};

}  // namespace

bool PutRightInterruptedSave(const std::string& path, const TCodePage& code_page) {
  const std::unique_ptr<TInterruptedSave> save = OpenInterruptedSave(path);
  if (!save) return false;
  // The text the cut save was writing: the repair of the old bytes, made
  // as that run made it.
  TIniDocumentPtr old = ParseDocument(save->Journal(), code_page);
  RepairDocument(*old);
  TStringSink text;
  old->WriteText(text);
  // This test must precede PutBack, which would otherwise overwrite an edit made since the cut.
  if (!IsCutSave(save->Document(), save->Journal(), text.text, save->Mark())) return false;
  save->PutBack();
  return true;
}

TIniDocumentPtr LoadPuttingRight(const std::string& path, const TCodePage& code_page, bool* put_right) {
  try {
    return LoadLinkDocument(path, code_page);
  } catch (const EJournalFoundError&) {
    if (!PutRightInterruptedSave(path, code_page)) throw;
  }
  // Set before the second load, so it stays true even if that load throws; being outside the try,
  // a second refusal reaches the caller.
  if (put_right != nullptr) *put_right = true;
  return LoadLinkDocument(path, code_page);
}

}  // namespace linkfix
