#include "ini/save_steps.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <span>

#include "ini/errors.h"
#include "ini/save_mark.h"

namespace linkfix {
namespace {

// The places a journal was refused in, as the report's causes.
using TCauses = std::vector<Exception::TCause>;

template <typename TError>
[[noreturn]] void Throw(TError error, const TCauses* causes) {
  if (causes != nullptr)
    for (const Exception::TCause& cause : *causes) error.AddCause(cause.path, cause.number);
  throw error;
}

// Ends the run as the policy says. `copy` is the journal's path, for the
// errors that name it; `number` the system's error number, 0 where none;
// `causes` what stood in the way, where several things did.
[[noreturn]] void Raise(TSaveError error, const std::string& path, const std::string& copy, int number,
                        const TCauses* causes = nullptr) {
  switch (error) {
    case TSaveError::kWriteError:
      Throw(EWriteError(number, path), causes);
    case TSaveError::kChangedError:
      Throw(EFChangedError(path), causes);
    case TSaveError::kDamaged:
      Throw(EFDamagedError(copy, path, number), causes);
    case TSaveError::kJournalFound:
      Throw(EJournalFoundError(copy), causes);
    case TSaveError::kNotDurable:
      Throw(ENotDurableError(path, number), causes);
    case TSaveError::kJournalLeft:
      Throw(EJournalLeftError(copy, number), causes);
    case TSaveError::kNone:
    case TSaveError::kCreateError:
      break;
  }
  Throw(EFCreateError(path, number), causes);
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

// Counts the new text and keeps its head: the mark's clearing writes it in
// one write, and a text shorter than the mark is nothing else.
class THeadSink : public TByteSink {
 public:
  void Write(const char* data, std::size_t size) override {
    if (head.size() < kSaveMarkSize) head.append(data, std::min(size, kSaveMarkSize - head.size()));
    total += size;
  }
  std::uint64_t total = 0;
  std::string head;
};

// Writes the bytes [begin, end) of the producer's text into the document
// at their own offsets as they come, in writes of `chunk` bytes (the last
// one shorter), each from the producer's piece where it holds a whole one;
// the first refused write stops the producer.
class TWindowSink : public TByteSink {
 public:
  struct TStopped {};
  struct TChanged {};  // the document is not as this save's own writes left it
  // `file_size`: the document's size as the save's moves have left it.
  TWindowSink(TSaveFiles& files, std::uint64_t begin, std::uint64_t end, std::size_t chunk, std::uint64_t file_size)
      : files_(files), at_(begin), end_(end), chunk_(std::max<std::size_t>(chunk, 1)), file_size_(file_size) {}
  void Write(const char* data, std::size_t size) override {
    const std::uint64_t from = seen;
    seen += size;
    if (seen <= at_ || at_ >= end_) return;
    const auto skip = static_cast<std::size_t>(at_ - from);
    data += skip;
    std::size_t left = static_cast<std::size_t>(std::min<std::uint64_t>(size - skip, end_ - at_));
    while (left > 0) {
      const std::uint64_t start = at_ - used_;
      const auto whole = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, end_ - start));
      const std::size_t take = std::min(left, whole - used_);
      if (used_ == 0 && take == whole) {
        Put(start, data, whole);
      } else {
        if (!buffer_) buffer_.reset(new char[whole]);
        std::memcpy(buffer_.get() + used_, data, take);
        used_ += take;
        if (used_ == whole) {
          used_ = 0;
          Put(start, buffer_.get(), whole);
        }
      }
      at_ += take;
      data += take;
      left -= take;
    }
  }
  // Whether every byte of the window was written.
  bool Reached() const { return at_ >= end_ && used_ == 0; }
  // Raises TChanged where the document's size is not the one this save's
  // writes left.
  void CheckSize() const {
    std::uint64_t now = 0;
    if (files_.DocumentSize(now) && now != file_size_) throw TChanged{};
  }
  std::uint64_t file_size() const { return file_size_; }
  std::uint64_t seen = 0;  // the text's bytes given so far
  TFileResult result;

 private:
  void Put(std::uint64_t offset, const char* data, std::size_t size) {
    CheckSize();
    result = files_.WriteAt(offset, data, size);
    if (!result) throw TStopped{};
    file_size_ = std::max(file_size_, offset + size);
  }
  TSaveFiles& files_;
  std::uint64_t at_, end_;  // the next byte of the window, and its end
  std::size_t chunk_, used_ = 0;
  std::uint64_t file_size_;
  std::unique_ptr<char[]> buffer_;
};

// The new text as the moves write it: its head kept, every other stretch
// made again by the producer.
struct TNewText {
  const std::function<void(TByteSink&)>& produce;
  std::uint64_t size;
  std::string_view head;  // the first min(size, kSaveMarkSize) bytes
};

// How often a window is written again from its start where another program
// changed the document meanwhile, before the save gives up and puts the old
// bytes back.
constexpr int kWindowAttempts = 4;

// Writes the new text's bytes [begin, end) into the document at begin. A
// producer that now says other than it counted (or raises) fails the write,
// so that the old bytes go back.
//
// A document whose size another program changed between two writes (one
// that ignores the lock) is cut back to the size this save had left and
// the window written again from its start, so that the new text is whole
// as where the change came before one whole write.
//
// `file_size`: the document's size as the moves have left it; updated.
TFileResult WriteNew(TSaveFiles& files, const TNewText& text, std::uint64_t begin, std::uint64_t end,
                     std::uint64_t& file_size) {
  if (end <= text.head.size()) {
    // The head over the mark: one write, which lands whole or not at all.
    const auto at = static_cast<std::size_t>(begin);
    TFileResult result = files.WriteAt(begin, text.head.data() + at, static_cast<std::size_t>(end - begin));
    if (result) file_size = std::max(file_size, end);
    return result;
  }
  for (int attempt = 0; attempt < kWindowAttempts; ++attempt) {
    if (attempt > 0) {
      if (TFileResult cut = files.Cut(file_size); !cut) return cut;
      // The part beyond the old end, where it went in first, is written
      // again too.
      end = std::max(end, std::min(file_size, text.size));
    }
    TWindowSink window(files, begin, end, files.WriteAtChunk(), file_size);
    try {
      text.produce(window);
      window.CheckSize();  // a change after the last write, while the producer ran on
    } catch (const TWindowSink::TChanged&) {
      continue;
    } catch (const TWindowSink::TStopped&) {
      return window.result;
    } catch (const std::exception&) {
      return TFileResult::Failed(TSaveFault::kOther, 0);
    }
    if (!window.Reached() || window.seen != text.size) return TFileResult::Failed(TSaveFault::kOther, 0);
    file_size = window.file_size();
    return TFileResult::Done();
  }
  return TFileResult::Failed(TSaveFault::kOther, 0);
}

// Carries out the moves of ini/save_mark.h on the document.
//
// `file_size`: the document's size as the moves have left it; updated.
TFileResult Make(TSaveFiles& files, const std::vector<TMarkMove>& moves, std::string_view mark, const TNewText& text,
                 std::string_view old, std::uint64_t& file_size) {
  for (const TMarkMove& move : moves) {
    const auto at = static_cast<std::size_t>(move.begin), n = static_cast<std::size_t>(move.end - move.begin);
    TFileResult result;
    switch (move.kind) {
      case TMarkMove::kWriteMark:
        result = files.WriteAt(0, mark.data(), mark.size());
        if (result) file_size = std::max<std::uint64_t>(file_size, mark.size());
        break;
      case TMarkMove::kWriteNew:
        result = WriteNew(files, text, move.begin, move.end, file_size);
        break;
      case TMarkMove::kWriteOld:
        result = files.WriteAt(move.begin, old.data() + at, n);
        if (result) file_size = std::max(file_size, move.end);
        break;
      case TMarkMove::kCut:
        result = files.Cut(move.begin);
        if (result) file_size = move.begin;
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
//
// `causes` gets, for every place that refused it, the place (or the file
// that stood at the journal's partial name there) and the system's number.
TFileResult WriteJournal(TSaveFiles& files, const TSaveJob& job, std::uint64_t nonce, TSaveStep& failed,
                         TCauses& causes) {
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
    std::string where = files.JournalPlaceName(place);
    if (result.fault == TSaveFault::kExists && step == TSaveStep::kWriteJournal) where += "/" + partial;
    causes.push_back({std::move(where), result.number});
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

// The in-place road: the text counted and its head kept, then
// kInPlaceSteps, each stretch of new bytes made again as it is written, so
// that the new text is never whole in memory beside the old bytes.
void InPlace(TSaveFiles& files, const TSaveJob& job, const std::function<void(TByteSink&)>& produce) {
  THeadSink count;
  produce(count);
  if (TFileResult allowed = files.AllowsSize(std::max<std::uint64_t>(count.total, kSaveMarkSize)); !allowed)
    throw EWriteError(allowed.number, job.path);
  files.CheckUnchanged();

  const std::string_view old = job.old;
  const TNewText text{produce, count.total, count.head};
  const std::uint64_t old_size = old.size(), size = count.total, marked_size = MarkedSize(old_size);
  std::uint64_t file_size = old_size;  // the document's size as this save's moves leave it
  files.RemovePartialJournals();
  files.RemoveJournalsHolding(old);
  const std::uint64_t nonce = files.Nonce();
  std::string journal, mark;
  // Held from the journal's first byte to its removal: a signal that can be
  // held off neither leaves a journal of a run that did not fail nor cuts
  // the write in two.
  THeld held(files);
  bool tail_first = false, tail_written = false;
  bool touched = false;  // the mark may be on: a failure puts the old bytes back
  TCauses causes;        // where no place took the journal: why each refused
  for (const TSaveStep step : kInPlaceSteps) {
    TFileResult result;
    TSaveStep failed = step;
    switch (step) {
      case TSaveStep::kWriteJournal:
        result = WriteJournal(files, job, nonce, failed, causes);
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
        result = Make(files, MarkMoves(old_size), mark, text, old, file_size);
        // No reservation here: the part beyond the old end first, so that a
        // full disk fails before any other old byte is touched.
        if (result && tail_first && size > marked_size) {
          result = WriteNew(files, text, marked_size, size, file_size);
          tail_written = result.done;
        }
        break;
      case TSaveStep::kOverwrite:
        if (tail_written && files.EndingSignalWaits()) {
          // A signal came while the room was proven by writing the part
          // beyond the old end: the old bytes go back before any other is
          // overwritten.
          if (TFileResult back = Make(files, PutBackMoves(old_size, false), mark, text, old, file_size); !back)
            Raise(NextAfter(TSaveStep::kPutBack, back.fault).error, job.path, journal, back.number);
          files.Remove(TFileRole::kJournal);
          throw EWriteError();  // only where the signal did not end the run after all
        }
        result = Make(files, OverwriteMoves(old_size, size, tail_written), mark, text, old, file_size);
        break;
      case TSaveStep::kFlushDocument:
        result = files.Flush(TFileRole::kDocument);
        break;
      case TSaveStep::kClearMark:
        result = Make(files, ClearMarkMoves(size), mark, text, old, file_size);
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
      const std::vector<TMarkMove> back_moves = PutBackMoves(old_size, step == TSaveStep::kClearMark);
      if (TFileResult back = Make(files, back_moves, mark, text, old, file_size)) {
        files.Remove(TFileRole::kJournal);
      } else {
        number = back.number;
        next = NextAfter(TSaveStep::kPutBack, back.fault);
      }
    } else if (next.kind == TNextKind::kFail) {
      files.Remove(TFileRole::kJournal);
    }
    // No place took the journal: the report names each place and why it
    // refused, rather than the document, which stood in nobody's way.
    if (step == TSaveStep::kWriteJournal && !causes.empty()) Raise(next.error, job.path, journal, 0, &causes);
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
