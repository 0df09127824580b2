#include "ini/save_steps.h"

#include <algorithm>
#include <memory>
#include <span>

#include "ini/errors.h"
#include "ini/save_mark.h"
#include "ini/text_sinks.h"

namespace linkfix {
namespace {

// Ends the run as the policy says. `copy` is the journal's path, for the
// errors that name it; `number` the system's error number, 0 where none.
[[noreturn]] void Raise(TSaveError error, const std::string& path, const std::string& copy, int number) {
  switch (error) {
    case TSaveError::kWriteError:
      throw EWriteError(number, path);
    case TSaveError::kChangedError:
      throw EFChangedError(path);
    case TSaveError::kDamaged:
      throw EFDamagedError(copy, path, number);
    case TSaveError::kJournalFound:
      throw EJournalFoundError(copy);
    case TSaveError::kNotDurable:
      throw ENotDurableError(path, number);
    case TSaveError::kJournalLeft:
      throw EJournalLeftError(copy, number);
    case TSaveError::kNone:
    case TSaveError::kCreateError:
      break;
  }
  throw EFCreateError(path, number);
}

// Signals held off while it lives, or until Let.
class THeld {
 public:
  explicit THeld(TSaveFiles& files) : files_(files) { files_.HoldSignals(); }
  ~THeld() { Let(); }
  THeld(const THeld&) = delete;
  THeld& operator=(const THeld&) = delete;
  void Let() {
    if (on_) files_.LetSignalsThrough();
    on_ = false;
  }

 private:
  TSaveFiles& files_;
  bool on_ = true;
};

// Removes the new file unless the save is through with it (it is the
// document once renamed), also where the producer raises.
class TNewFile {
 public:
  explicit TNewFile(TSaveFiles& files) : files_(files) {}
  ~TNewFile() { Remove(); }
  TNewFile(const TNewFile&) = delete;
  TNewFile& operator=(const TNewFile&) = delete;
  void Made() { made_ = true; }
  void Renamed() { made_ = false; }
  void Remove() {
    if (made_) files_.Remove(TFileRole::kNew);
    made_ = false;
  }

 private:
  TSaveFiles& files_;
  bool made_ = false;
};

// Passes the producer's pieces to the new file; the first refused write
// stops the producer.
class TNewFileSink : public TByteSink {
 public:
  struct TStopped {};
  explicit TNewFileSink(TSaveFiles& files) : files_(files) {}
  void Write(const char* data, std::size_t size) override {
    if (size == 0) return;
    result = files_.Write(TFileRole::kNew, data, size);
    if (!result) throw TStopped{};
  }
  TFileResult result;

 private:
  TSaveFiles& files_;
};

TFileResult WriteNewText(TSaveFiles& files, const std::function<void(TByteSink&)>& produce) {
  TNewFileSink sink(files);
  try {
    produce(sink);
  } catch (const TNewFileSink::TStopped&) {
  }
  return sink.result;
}

// kRename, kRenameNew: the new file at the document's name, with every
// signal held off, so that a signal that already waits leaves the old
// document and one that comes during the rename waits for its end.
TFileResult PutAtName(TSaveFiles& files, TNewFile& made, const TSaveJob& job, bool replace) {
  THeld held(files);
  if (replace) files.CheckUnchanged();
  if (files.EndingSignalWaits()) {
    made.Remove();
    held.Let();
    throw EFCreateError(job.path);  // only where the signal did not end the run after all
  }
  const TFileResult renamed = files.Rename(TFileRole::kNew, replace);
  if (renamed) made.Renamed();
  else made.Remove();
  return renamed;
}

// The fact a failure at `step` teaches, where NextAfter turns the road to
// in place.
bool TSaveFacts::*FactLearnt(TSaveStep step) {
  switch (step) {
    case TSaveStep::kCreateTemp:
      return &TSaveFacts::folder_refuses_new_file;
    case TSaveStep::kGiveAttributes:
      return &TSaveFacts::cannot_give_what_it_has;
    case TSaveStep::kRename:
      return &TSaveFacts::rename_refused;
    default:
      return nullptr;
  }
}

// The create and replace roads. True when saved; false where the road
// turned to in place (the fact that says so is set in job.facts).
bool ThroughNewFile(TSaveFiles& files, TSaveJob& job, std::span<const TSaveStep> steps,
                    const std::function<void(TByteSink&)>& produce) {
  const bool create = job.facts.nothing_there;
  TNewFile made(files);
  for (const TSaveStep step : steps) {
    TFileResult result;
    switch (step) {
      case TSaveStep::kCreateNew:
      case TSaveStep::kCreateTemp:
        result = files.CreateBeside();
        if (result) made.Made();
        break;
      case TSaveStep::kGiveAttributes:
        result = files.GiveWhatItHas(false);
        break;
      case TSaveStep::kWriteTemp:
        result = WriteNewText(files, produce);
        // Writing cleared the set-user-ID and set-group-ID bits (for all
        // but root), and took away a capability attribute.
        if (result && !create) result = files.GiveWhatItHas(true);
        break;
      case TSaveStep::kFlushTemp:
        result = files.Flush(TFileRole::kNew);
        break;
      case TSaveStep::kRename:
      case TSaveStep::kRenameNew:
        result = PutAtName(files, made, job, step == TSaveStep::kRename);
        break;
      case TSaveStep::kFlushFolder:
        result = files.FlushFolder(TFileRole::kNew);
        break;
      default:
        break;
    }
    if (result) continue;
    made.Remove();
    const TSaveNext next = NextAfter(step, result.fault);
    if (next.kind == TNextKind::kWriteInPlace && !create) {
      if (bool TSaveFacts::*fact = FactLearnt(step)) {
        job.facts.*fact = true;
        if (ChooseSaveRoad(job.facts).kind == TRoadKind::kInPlace) return false;
      }
    }
    Raise(next.error, job.path, {}, result.number);
  }
  return true;
}

// Carries out the moves of ini/save_mark.h on the document.
TFileResult Make(TSaveFiles& files, const std::vector<TMarkMove>& moves, std::string_view mark, std::string_view text,
                 std::string_view old) {
  for (const TMarkMove& move : moves) {
    const auto at = static_cast<std::size_t>(move.begin), n = static_cast<std::size_t>(move.end - move.begin);
    TFileResult result;
    switch (move.kind) {
      case TMarkMove::kWriteMark:
        result = files.WriteAt(0, mark.data(), mark.size());
        break;
      case TMarkMove::kWriteNew:
        result = files.WriteAt(move.begin, text.data() + at, n);
        break;
      case TMarkMove::kWriteOld:
        result = files.WriteAt(move.begin, old.data() + at, n);
        break;
      case TMarkMove::kCut:
        result = files.Cut(move.begin);
        break;
      case TMarkMove::kFlush:
        result = files.Flush(TFileRole::kDocument);
        break;
    }
    if (!result) return result;
  }
  return TFileResult::Done();
}

// kWriteJournal and kFlushJournal, in the first place that takes the copy
// whole: written under the partial name, flushed, given the journal's name
// (only where nothing is at it) and the folder flushed, so that a file at a
// journal's name is always a whole copy (J1). A place where any of that
// fails is left as it was (its partial copy removed), and the next one
// tried. The failure of the last place tried, with its step in `failed`,
// where none took it.
TFileResult WriteJournal(TSaveFiles& files, const TSaveJob& job, std::uint64_t nonce, TSaveStep& failed) {
  const std::string partial = PartialJournalName(job.name, job.identity, nonce);
  const std::string name = JournalName(job.name, job.identity, nonce);
  TFileResult last = TFileResult::Failed(TSaveFault::kAccessRefused, files.NumberOf(TSaveFault::kAccessRefused));
  failed = TSaveStep::kWriteJournal;
  for (int place = 0; place < files.JournalPlaces(); ++place) {
    TSaveStep step = TSaveStep::kWriteJournal;
    TFileResult result = files.CreateJournal(place, partial, name);
    // A place this document has not (none beside a file that only the
    // system reaches) tells nothing about why the journal was not made.
    if (!result && result.fault == TSaveFault::kNotFound) continue;
    if (result) result = files.Write(TFileRole::kJournal, job.old.data(), job.old.size());
    if (result) {
      step = TSaveStep::kFlushJournal;
      result = files.Flush(TFileRole::kJournal);
    }
    if (result) result = files.Rename(TFileRole::kJournal, false);
    if (result) result = files.FlushFolder(TFileRole::kJournal);
    if (result) return result;
    files.Remove(TFileRole::kJournal);
    last = result;
    failed = step;
  }
  return last;
}

// kProveRoom: the room for `size` bytes before any old byte is overwritten
// (the room's rules in ini/save_policy.h). Where the file system has no
// reservation, `tail_first` says that the part beyond the old end is to be
// written first, once the mark is on.
TFileResult ProveRoom(TSaveFiles& files, std::uint64_t size, bool& tail_first) {
  TFileSystemKind kind = TFileSystemKind::kCopyOnWrite;
  std::uint64_t free_bytes = 0;
  if (TFileResult known = files.FileSystem(kind, free_bytes); !known) {
    // Nothing proven, whatever the fault: no road writes without the room.
    if (known.fault == TSaveFault::kNotSupported) known.fault = TSaveFault::kOther;
    return known;
  }
  if (kind == TFileSystemKind::kCopyOnWrite) {
    if (FreeSpaceSuffices(free_bytes, size)) return TFileResult::Done();
    return TFileResult::Failed(TSaveFault::kNoSpace, files.NumberOf(TSaveFault::kNoSpace));
  }
  if (size == 0) return TFileResult::Done();
  const TFileResult reserved = files.Reserve(size);
  if (reserved) return reserved;
  if (NextAfter(TSaveStep::kProveRoom, reserved.fault).kind != TNextKind::kWriteBeyondEndFirst) return reserved;
  tail_first = true;
  return TFileResult::Done();
}

// The in-place road: the text made whole in memory, then kInPlaceSteps.
void InPlace(TSaveFiles& files, const TSaveJob& job, const std::function<void(TByteSink&)>& produce) {
  TCountSink count;
  produce(count);
  if (TFileResult allowed = files.AllowsSize(std::max<std::uint64_t>(count.total, kSaveMarkSize)); !allowed)
    throw EWriteError(allowed.number, job.path);
  std::unique_ptr<char[]> buffer(new char[count.total == 0 ? 1 : count.total]);
  TMemorySink memory(buffer.get(), count.total);
  produce(memory);
  if (memory.used != count.total) throw EWriteError();
  files.CheckUnchanged();

  const std::string_view old = job.old, text(buffer.get(), count.total);
  const std::uint64_t old_size = old.size(), size = text.size(), marked_size = MarkedSize(old_size);
  files.RemovePartialJournals();
  const std::uint64_t nonce = files.Nonce();
  std::string journal, mark;
  // Held from the journal's first byte to its removal: a signal that can be
  // held off neither leaves a journal of a run that did not fail nor cuts
  // the write in two.
  THeld held(files);
  bool tail_first = false, tail_written = false;
  bool touched = false;  // the mark may be on: a failure puts the old bytes back
  for (const TSaveStep step : kInPlaceSteps) {
    TFileResult result;
    TSaveStep failed = step;
    switch (step) {
      case TSaveStep::kWriteJournal:
        result = WriteJournal(files, job, nonce, failed);
        if (result) journal = files.JournalPath();
        break;
      case TSaveStep::kFlushJournal:
        break;  // with the journal's writing, place by place
      case TSaveStep::kProveRoom:
        result = ProveRoom(files, size, tail_first);
        break;
      case TSaveStep::kWriteMark:
        if (files.EndingSignalWaits()) {
          // The run is ending: the old bytes stay, and the signal acts when
          // it is let through.
          files.Remove(TFileRole::kJournal);
          throw EWriteError();  // only where the signal did not end the run after all
        }
        touched = true;
        mark = MakeSaveMark(journal, nonce);
        result = Make(files, MarkMoves(old_size), mark, text, old);
        // No reservation here: the part beyond the old end first, so that a
        // full disk fails before any other old byte is touched.
        if (result && tail_first && size > marked_size) {
          result = files.WriteAt(marked_size, text.data() + marked_size, static_cast<std::size_t>(size - marked_size));
          tail_written = result.done;
        }
        break;
      case TSaveStep::kOverwrite:
        if (tail_written && files.EndingSignalWaits()) {
          // A signal came while the room was proven by writing the part
          // beyond the old end: the old bytes go back before any other is
          // overwritten.
          if (TFileResult back = Make(files, PutBackMoves(old_size, false), mark, text, old); !back)
            Raise(NextAfter(TSaveStep::kPutBack, back.fault).error, job.path, journal, back.number);
          files.Remove(TFileRole::kJournal);
          throw EWriteError();  // only where the signal did not end the run after all
        }
        result = Make(files, OverwriteMoves(old_size, size, tail_written), mark, text, old);
        break;
      case TSaveStep::kFlushDocument:
        result = files.Flush(TFileRole::kDocument);
        break;
      case TSaveStep::kClearMark:
        result = Make(files, ClearMarkMoves(size), mark, text, old);
        break;
      case TSaveStep::kRemoveJournal:
        result = files.Remove(TFileRole::kJournal);
        break;
      default:
        break;
    }
    if (result) continue;
    TSaveNext next = NextAfter(failed, result.fault);
    int number = result.number;
    if (touched && (next.kind == TNextKind::kFail || next.kind == TNextKind::kPutBack)) {
      // Partway: the old bytes go back over what was written, in the mark's
      // order (the mark's bytes last), and the file is cut to their size.
      // Where that fails (a cut gave up room that a disk that filled
      // meanwhile does not give again), the journal stays and the report
      // names it, as the mark does.
      if (TFileResult back = Make(files, PutBackMoves(old_size, step == TSaveStep::kClearMark), mark, text, old)) {
        files.Remove(TFileRole::kJournal);
      } else {
        number = back.number;
        next = NextAfter(TSaveStep::kPutBack, back.fault);
      }
    } else if (next.kind == TNextKind::kFail) {
      files.Remove(TFileRole::kJournal);
    }
    Raise(next.error, job.path, journal, number);
  }
}

}  // namespace

void RunSave(TSaveFiles& files, TSaveJob job, const std::function<void(TByteSink&)>& produce) {
  TSaveRoad road = ChooseSaveRoad(job.facts);
  switch (road.kind) {
    case TRoadKind::kNone:
      return;
    case TRoadKind::kRefuse:
      Raise(road.error, job.path, job.marked_journal, 0);
    case TRoadKind::kCreate:
      if (ThroughNewFile(files, job, kCreateSteps, produce)) return;
      break;
    case TRoadKind::kReplace:
      if (ThroughNewFile(files, job, kReplaceSteps, produce)) return;
      break;
    case TRoadKind::kInPlace:
      break;
  }
  InPlace(files, job, produce);
}

}  // namespace linkfix
