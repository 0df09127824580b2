#include "ini/save_policy.h"

namespace linkfix {

TSaveRoad ChooseSaveRoad(const TSaveFacts& facts) {
  // The rows of the table in ini/save_policy.h, in its order: the first row
  // that holds decides.
  struct TRow {
    bool TSaveFacts::*fact;
    TRoadKind kind;
    TRoadWhy why;
    TSaveError error;
  };
  static constexpr TRow kRows[] = {
      {&TSaveFacts::nothing_there, TRoadKind::kCreate, TRoadWhy::kNothingThere, TSaveError::kNone},
      {&TSaveFacts::marked, TRoadKind::kRefuse, TRoadWhy::kMarked, TSaveError::kJournalFound},
      {&TSaveFacts::text_unchanged, TRoadKind::kNone, TRoadWhy::kUnchanged, TSaveError::kNone},
      {&TSaveFacts::reached_by_system, TRoadKind::kInPlace, TRoadWhy::kOnlyTheSystemReachesIt, TSaveError::kNone},
      {&TSaveFacts::hard_links, TRoadKind::kInPlace, TRoadWhy::kHardLinks, TSaveError::kNone},
      {&TSaveFacts::mount_point, TRoadKind::kInPlace, TRoadWhy::kMountPoint, TSaveError::kNone},
      {&TSaveFacts::sticky_refuses, TRoadKind::kInPlace, TRoadWhy::kStickyFolder, TSaveError::kNone},
      {&TSaveFacts::folder_refuses_new_file, TRoadKind::kInPlace, TRoadWhy::kFolderRefusesNewFiles, TSaveError::kNone},
      {&TSaveFacts::cannot_give_what_it_has, TRoadKind::kInPlace, TRoadWhy::kCannotGiveWhatItHas, TSaveError::kNone},
      {&TSaveFacts::rename_refused, TRoadKind::kInPlace, TRoadWhy::kRenameRefused, TSaveError::kNone},
  };
  for (const TRow& row : kRows)
    if (facts.*row.fact) return {row.kind, row.why, row.error};
  return {TRoadKind::kReplace, TRoadWhy::kReplaceable, TSaveError::kNone};
}

TSaveNext NextAfter(TSaveStep step, TSaveFault fault) {
  using F = TSaveFault;
  using N = TNextKind;
  using E = TSaveError;
  switch (step) {
    case TSaveStep::kCreateNew:
      return {N::kFail, E::kCreateError};
    case TSaveStep::kRenameNew:
      // Something came to the name since the load found nothing there.
      return {N::kFail, fault == F::kExists ? E::kChangedError : E::kCreateError};
    case TSaveStep::kCreateTemp:
      // The folder refuses the new file: the document itself may be writable.
      if (fault == F::kAccessRefused || fault == F::kReadOnly) return {N::kWriteInPlace, E::kNone};
      return {N::kFail, E::kCreateError};
    case TSaveStep::kGiveAttributes:
      // What the document has cannot be given: a replacement would lose it.
      return {N::kWriteInPlace, E::kNone};
    case TSaveStep::kWriteTemp:
      // The text went in, but the attributes given again after it did not.
      if (fault == F::kAccessRefused) return {N::kFail, E::kCreateError};
      return {N::kFail, E::kWriteError};
    case TSaveStep::kFlushTemp:
      return {N::kFail, E::kWriteError};
    case TSaveStep::kRename:
      switch (fault) {
        // The system will not put a new file at this name, though nothing
        // foretold it: the document itself may still be written.
        case F::kBusy:
        case F::kCrossDevice:
        case F::kAccessRefused:
          return {N::kWriteInPlace, E::kNone};
        case F::kNotFound:
          return {N::kFail, E::kChangedError};
        case F::kNoSpace:
          return {N::kFail, E::kWriteError};
        default:
          // One rename, which moved nothing: both files keep their names.
          return {N::kFail, E::kCreateError};
      }
    case TSaveStep::kFlushFolder:
      // The new bytes are at the name, but the rename may not outlive a crash.
      return {N::kReport, E::kNotDurable};
    case TSaveStep::kWriteJournal:
    case TSaveStep::kFlushJournal:
      // No old byte was touched yet.
      return {N::kFail, fault == F::kNoSpace || fault == F::kIoError ? E::kWriteError : E::kCreateError};
    case TSaveStep::kProveRoom:
      if (fault == F::kNotSupported) return {N::kWriteBeyondEndFirst, E::kNone};
      return {N::kFail, E::kWriteError};
    case TSaveStep::kWriteMark:
    case TSaveStep::kOverwrite:
    case TSaveStep::kFlushDocument:
    case TSaveStep::kClearMark:
      return {N::kPutBack, E::kWriteError};
    case TSaveStep::kRemoveJournal:
      // The new bytes are flushed; the journal would stop the next run.
      return {N::kReport, E::kJournalLeft};
    case TSaveStep::kPutBack:
      return {N::kReportCopy, E::kDamaged};
  }
  return {N::kFail, E::kCreateError};
}

bool FreeSpaceSuffices(std::uint64_t free_bytes, std::uint64_t new_size) {
  const std::uint64_t margin = kCopyOnWriteMargin + new_size / 8;
  return free_bytes >= new_size && free_bytes - new_size >= margin;
}

namespace {

void AppendHex(std::string& out, std::uint64_t value, int min_digits) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  for (int i = n; i < min_digits; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

// ".linkfix-old-VOLUME-FILE": the end of every journal's name (KIND
// "old"), and the start of the end of a partial one's (KIND "part").
std::string JournalEnd(const TFileIdentity& id, const char* kind = "old") {
  std::string name(".linkfix-");
  name += kind;
  name += '-';
  AppendHex(name, id.volume, 1);
  name += '-';
  if (id.file_high != 0) {
    AppendHex(name, id.file_high, 1);
    AppendHex(name, id.file_low, 16);
  } else {
    AppendHex(name, id.file_low, 1);
  }
  return name;
}

}  // namespace

std::string JournalName(std::string_view document_name, const TFileIdentity& id) {
  std::string name(1, '.');
  name.append(document_name.substr(0, kJournalNameKeep));
  name.append(JournalEnd(id));
  return name;
}

bool IsJournalOf(std::string_view file_name, const TFileIdentity& id) {
  const std::string end = JournalEnd(id);
  return file_name.size() > end.size() + 1 && file_name[0] == '.' &&
         file_name.substr(file_name.size() - end.size()) == end;
}

namespace {

std::string NameWithNonce(std::string_view document_name, const TFileIdentity& id, std::uint64_t nonce,
                          const char* kind) {
  std::string name(1, '.');
  name.append(document_name.substr(0, kJournalNameKeep));
  name.append(JournalEnd(id, kind));
  name += '-';
  AppendHex(name, nonce, 16);
  return name;
}

bool EndsWith(std::string_view name, std::string_view end) {
  return name.size() > end.size() + 1 && name[0] == '.' && name.substr(name.size() - end.size()) == end;
}

}  // namespace

std::string JournalName(std::string_view document_name, const TFileIdentity& id, std::uint64_t nonce) {
  return NameWithNonce(document_name, id, nonce, "old");
}

std::string PartialJournalName(std::string_view document_name, const TFileIdentity& id, std::uint64_t nonce) {
  return NameWithNonce(document_name, id, nonce, "part");
}

bool IsJournalOf(std::string_view file_name, const TFileIdentity& id, std::uint64_t nonce) {
  return EndsWith(file_name, NameWithNonce("", id, nonce, "old").substr(1));
}

namespace {

// Whether `file_name` is a name of kind `kind` for the document with
// identity `id`, of any save: the kind's end, then a nonce of 16 hex digits.
bool IsNameOfAnySave(std::string_view file_name, const TFileIdentity& id, const char* kind) {
  constexpr std::size_t kNonce = 16;
  if (file_name.size() < kNonce + 1) return false;
  const std::string_view nonce = file_name.substr(file_name.size() - kNonce);
  if (nonce.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  return EndsWith(file_name.substr(0, file_name.size() - kNonce), JournalEnd(id, kind) + "-");
}

}  // namespace

bool IsPartialJournalOf(std::string_view file_name, const TFileIdentity& id) {
  return IsNameOfAnySave(file_name, id, "part");
}

bool IsSomeJournalOf(std::string_view file_name, const TFileIdentity& id) {
  return IsNameOfAnySave(file_name, id, "old");
}

}  // namespace linkfix
