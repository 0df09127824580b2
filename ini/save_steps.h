// The save's primitives, and the one sequence that drives them.
//
// The policy (ini/save_policy.h) says which road a save takes, the steps of
// each road and what follows a failure; the moves of a write into the
// document itself are ini/save_mark.h's. RunSave walks them, once, for
// every system. A platform's file edge gathers the facts, gives the
// document's bytes as loaded, and carries out the primitives below with its
// own calls; it holds no order of steps of its own.
//
// Calling sequence (one save):
//
//   TSaveJob job{path, name, identity, old_bytes, facts, marked_journal};
//   TPlatformSaveFiles files(...);   // implements TSaveFiles
//   RunSave(files, job, produce);    // returns, or raises ini/errors.h's
//
// ---- The primitives ----
//
// Each primitive that can fail returns a TFileResult: done, or the fault
// (TSaveFault, which NextAfter reads) and the system's own error number for
// the report (0 where none is known). A primitive never raises, but for
// CheckUnchanged, and never retries what the sequence asks again; it keeps
// whatever handles it opened itself, so the sequence names files only by
// their role:
//
//   kNew       the new file beside the document (create and replace);
//   kJournal   the copy of the old bytes (in place), in the place it was
//              made in, under its partial name until Rename gives it its own;
//   kDocument  the document, open for writing since before the road was
//              chosen.
//
// A primitive of a file that is not (or no longer) there does nothing and
// is done (Remove of a new file already renamed, for one).
//
// Faults a primitive names (any other fault is kOther, which every step
// takes as its ordinary failure):
//   kNoSpace         no room, a quota, a file size limit
//   kCrossDevice     a rename that the system will not make across devices
//   kBusy            the name is a mount point, or the file is in use
//   kAccessRefused   no write access, or the owner or an attribute cannot
//                    be given
//   kReadOnly        a read-only file system
//   kIoError         the device failed
//   kNotSupported    the file system has no reservation (Reserve)
//   kExists          something came to a name that had to be free
//   kNotFound        a name went away
//   kSharingViolation  another program holds the file (Windows)
//
// A cut (the process ended: a kill, a power cut) may come after any
// primitive, and inside a write after any number of its bytes but for a
// write of at most kSaveMarkSize bytes at the document's start, which lands
// whole or not at all (ini/save_mark.h). The sequence's order makes every
// such cut leave the old text, the new text, or the mark with its whole
// journal; the table test (tests/save_sequence_test.cpp) cuts after every
// call of an in-memory TSaveFiles and runs the next load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ini/file_io.h"
#include "ini/save_policy.h"

namespace linkfix {

struct TFileResult {
  bool done = true;
  TSaveFault fault = TSaveFault::kOther;
  int number = 0;  // the system's error number, for the report

  static TFileResult Done() { return {}; }
  static TFileResult Failed(TSaveFault fault, int number) { return {false, fault, number}; }
  explicit operator bool() const { return done; }
};

enum class TFileRole { kNew, kJournal, kDocument };

class TSaveFiles {
 public:
  virtual ~TSaveFiles() = default;

  // ---- The document ----

  // Raises EFChangedError unless the name still leads to the file loaded
  // and the file was neither written, cut nor had its attributes changed
  // since the load. The sequence asks before the rename and before the
  // first write into the document.
  virtual void CheckUnchanged() = 0;
  // Whether the system lets this process write a file of `size` bytes
  // (a file size limit); kNoSpace where not.
  virtual TFileResult AllowsSize(std::uint64_t size) = 0;

  // ---- The new file (kCreateNew, kCreateTemp ... kFlushFolder) ----

  // Makes a fresh hidden file beside the document, never over an existing
  // one and never through a link. For a document that is not there, with
  // the mode any program's new file gets (0666 less the umask or the
  // folder's default access list); else closed to everyone else until
  // GiveWhatItHas. From here until Rename or Remove, an ending signal
  // removes it.
  virtual TFileResult CreateBeside() = 0;
  // Gives the new file what the document has that a replacement would
  // otherwise lose: owner and group, extended attributes (the access list),
  // mode; Windows: attributes, streams, security. `again`: after the text,
  // what writing took away (the set-user-ID bits, a capability).
  // kAccessRefused where something cannot be given.
  virtual TFileResult GiveWhatItHas(bool again) = 0;

  // ---- The journal (kWriteJournal, kFlushJournal, kRemoveJournal) ----

  // The number of places a journal may go, tried in this order: beside the
  // document, the user's private folder, the shared folder for temporary
  // files. A place may be missing for this document (a document reached
  // only through the system has no folder beside it).
  virtual int JournalPlaces() = 0;
  // Where place `place` is, for a report: its folder's path; empty where it
  // is missing.
  virtual std::string JournalPlaceName(int place) = 0;
  // Makes the journal in place `place` under `partial` (a new file of the
  // user's own, made exclusively, never through a link, mode 0600; the
  // private folder made where it is missing), to be given the name `name`
  // by Rename. A missing place fails with kNotFound. Any journal made
  // before is forgotten (the sequence has removed it).
  virtual TFileResult CreateJournal(int place, const std::string& partial, const std::string& name) = 0;
  // The journal's path at its own name, for the mark and the report.
  virtual std::string JournalPath() = 0;
  // Removes every partial copy of a journal of this document, of any save,
  // in every place: files of the user's own only (IsPartialJournalOf).
  virtual void RemovePartialJournals() = 0;
  // Removes every complete journal of this very document (its identity in
  // the name, of any save, in every place, files of the user's own only)
  // whose bytes are exactly `bytes`, the document's own: a save cut before
  // its mark went on left it, and the document holds all it holds. Every
  // other journal stays (J5: a journal without a mark stops nothing, so
  // only one the document's bytes make redundant may go).
  virtual void RemoveJournalsHolding(std::string_view bytes) = 0;

  // ---- Any file ----

  // Appends to the new file or the journal.
  virtual TFileResult Write(TFileRole role, const char* data, std::size_t size) = 0;
  // Writes into the document at `offset` (the moves of ini/save_mark.h).
  virtual TFileResult WriteAt(std::uint64_t offset, const char* data, std::size_t size) = 0;
  // The most bytes of the new text one WriteAt carries: the text is made
  // again for every write into the document, never whole in memory.
  virtual std::size_t WriteAtChunk() { return std::size_t{1} << 20; }
  // The document's size now, where the system tells it cheaply; false where
  // it cannot (then nothing is compared). Between two of the new text's
  // writes another program that ignores the lock could cut or write the
  // document; a size other than the save's own moves left says so.
  virtual bool DocumentSize(std::uint64_t&) { return false; }
  // Cuts (or grows) the document to `size` bytes; where it has that size
  // already, nothing is done (so a device that refuses every cut still gets
  // its old bytes back).
  virtual TFileResult Cut(std::uint64_t size) = 0;
  // Flushes the file to the device. The new file and the journal are closed
  // too (a close can report a failed write); the document stays open.
  virtual TFileResult Flush(TFileRole role) = 0;
  // Flushes the folder that holds the file (kNew, kDocument: the
  // document's; kJournal: the journal's), so that a rename or a removal in
  // it survives a crash. A folder that cannot be opened to be flushed is no
  // failure.
  virtual TFileResult FlushFolder(TFileRole role) = 0;
  // kNew: puts the new file at the document's name, `replace`: by one rename
  // over it, so that the name is never empty; else only where still nothing
  // is there (kExists otherwise). kJournal: gives the journal its own name,
  // only where nothing is there. Signals are held (HoldSignals) around it.
  virtual TFileResult Rename(TFileRole role, bool replace) = 0;
  // Removes the new file or the journal under the name it has now (partial
  // or its own); the journal's folder is flushed after. Done where the file
  // is not there.
  virtual TFileResult Remove(TFileRole role) = 0;

  // ---- Room (kProveRoom) ----

  // The kind of the document's file system and its free space for this
  // user.
  virtual TFileResult FileSystem(TFileSystemKind& kind, std::uint64_t& free_bytes) = 0;
  // Reserves blocks for `size` bytes of the document without changing its
  // size (POSIX fallocate KEEP_SIZE); kNotSupported where the file system
  // has no reservation.
  virtual TFileResult Reserve(std::uint64_t size) = 0;
  // The system's error number for a fault the sequence finds itself (no
  // room in the free space), for the report.
  virtual int NumberOf(TSaveFault fault) = 0;

  // ---- The run ----

  // Holds off every signal that can be held off, until LetSignalsThrough;
  // one that comes meanwhile acts then. A system without signals does
  // nothing.
  virtual void HoldSignals() = 0;
  virtual void LetSignalsThrough() = 0;
  // Whether a signal now held off will end the run once let through: the
  // step about to begin would be cut short by it.
  virtual bool EndingSignalWaits() = 0;
  // A fresh random number for one save's journal names and mark.
  virtual std::uint64_t Nonce() = 0;
};

// The save as RunSave needs it.
struct TSaveJob {
  std::string path;                // the document's path, for the reports
  std::string name;                // its name in its folder, for the journal's names
  TFileIdentity identity;          // for the journal's names
  std::string_view old;            // the bytes the load read (the whole file)
  TSaveFacts facts;                // as gathered; the sequence sets those it learns
  std::string marked_journal;      // facts.marked: the journal the mark names
};

// Saves the text that `produce` writes over the document: asks
// ChooseSaveRoad, walks the road's steps (kCreateSteps, kReplaceSteps,
// kInPlaceSteps) with the primitives of `files`, and takes NextAfter's
// answer at every failure (the fall from replace into in place included).
// Returns when saved (or nothing was to be written); raises the errors of
// WriteDocumentFile (ini/file_io.h) otherwise. `produce` must write the
// same bytes every time it is called, and may be called more than once (in
// place: once to count and keep the head, then once for each stretch of
// the text the moves write, as its bytes come).
void RunSave(TSaveFiles& files, TSaveJob job, const std::function<void(TByteSink&)>& produce);

}  // namespace linkfix
