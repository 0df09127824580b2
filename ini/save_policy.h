// How a document is saved over itself: which road the save takes, the steps
// of each road in order, and what comes next when a step fails. This is the
// policy alone, the same on every system; the one sequence of the save
// (RunSave, ini/save_steps.h) walks the steps with the platform's
// primitives (create, write, flush, rename, copy attributes) and asks here
// at every turn, and the platform's file edge (ini/platform/*/file_io_*.cpp)
// gathers the facts. Nothing here touches a file.
//
// The promise: after the save, the document holds its old bytes or its new
// bytes, and nothing else is touched; where the system breaks even that (a
// device that fails while the old bytes are put back), the old bytes are
// whole in a copy that was flushed before the first of them was overwritten,
// and the report names that copy.
//
// ---- The road ----
//
// ChooseSaveRoad decides from the facts of the situation (TSaveFacts); the
// first row that holds decides:
//
//   situation at the save                              road      why
//   ------------------------------------------------   --------  ----------------------------------
//   nothing was there at the load                      create    a new file beside, put at the name
//                                                                only while still nothing is there
//   the document carries the mark of an interrupted    refuse    its bytes may be new over old ones;
//     save (ini/save_mark.h)                                     the report names the journal the
//                                                                mark names (the load refuses first)
//   the new text is exactly the file's bytes (the      none      nothing is written: no new file, no
//     repair changes nothing)                                    write in place; inode, times and
//                                                                every name stay as they are
//   a file reached only through the system             in place  it has no name to replace
//     (/proc/self/fd/N of a memory or deleted file)
//   several hard links                                 in place  a replacement would split the names
//   the file is a mount point (bind-mounted into       in place  the name cannot be replaced
//     place, as containers do)
//   another user's file in a sticky folder that the    in place  the system refuses the rename
//     user does not own either
//   the folder refuses the new file (no write access,  in place  the document itself may be written
//     a read-only mount of the folder alone)
//   the owner, an extended attribute or the mode       in place  a replacement would lose it
//     cannot be given to the new file
//   replace was tried, but the system refused to put   in place  a case the checks above could not
//     the new file at the name (busy, cross-device,              foresee; found only by trying
//     access refused)
//   anything else                                      replace   old or new, nothing else: the new file
//                                                                is written, flushed and put at the name
//
// The same function answers at every turn, each time with the facts known
// by then: before the save, whether anything is to be written at all (the
// repair asks, below); at the save, where "the folder refuses the new file"
// and "cannot be given" are learnt by trying (the sequence then sets the
// fact and asks again); and after a refused rename (NextAfter answers
// kWriteInPlace; the fact is then set).
// "The new text is the file's bytes" is the repair's to learn, above the
// platforms (app/repair.cpp): it compares the repaired document's text with
// the bytes the load read, and asks before it saves at all (a marked
// document never comes this far: the load refused or put it right). A
// save that would write nothing new then makes no write a power cut could
// tear and leaves the file as backups and build tools see it: untouched.
//
// ---- The room for a write in place ----
//
// Room for the new bytes is proven before any old byte is overwritten, and
// only where the file system can prove it (TFileSystemKind, from the file
// system's kind):
//   - a file system known to keep blocks in place (POSIX: ext2/3/4, tmpfs,
//     ramfs): reserve with fallocate (KEEP_SIZE) for the whole new size;
//     where it has no fallocate (ext2: not supported), write the part
//     beyond the old end first;
//   - every other one counts as copy-on-write (btrfs; XFS, whose extents
//     may be shared; ZFS; bcachefs; and overlay, FUSE, network file
//     systems, ecryptfs, f2fs and any kind not known, which may pass the
//     write to one): an overwrite may take new blocks, whatever a
//     reservation says, so the free space must hold the whole new text
//     plus a margin (FreeSpaceSuffices); otherwise the save is refused with
//     nothing touched.
//
// ---- The journal of a write in place ----
//
// A rollback journal in SQLite's sense, with a mark on the document itself
// (ini/save_mark.h) that says a save into it is under way. The steps, in
// order (kInPlaceSteps):
//   1. kWriteJournal   the copy of the old bytes is written under a fresh
//                      hidden name that carries the document's identity and
//                      the save's nonce (PartialJournalName), beside the
//                      document where the folder allows it, else in the
//                      user's private folder for linkfix (mode 0700, the
//                      user's own), else in the system's shared folder for
//                      temporary files, only as a new file of the user's
//                      own (made exclusively, never through a link); a place
//                      that does not take it (a name taken, no room, no
//                      access) is passed over for the next one, and the step
//                      fails only where no place takes it;
//   2. kFlushJournal   it is flushed, then given its journal name
//                      (JournalName with the nonce), and its folder is
//                      flushed;
//   3. kProveRoom      the room for the new bytes, as above;
//   4. kWriteMark      the mark, naming the journal, over the document's
//                      head, flushed; where the room could not be reserved
//                      (no fallocate), then the part beyond the old end;
//   5. kOverwrite      every new byte but the head (MarkMoves and the
//                      others in ini/save_mark.h say which bytes when);
//   6. kFlushDocument  the document is flushed;
//   7. kClearMark      the new text's head over the mark, flushed (and the
//                      cut of a text shorter than the mark);
//   8. kRemoveJournal  the journal is removed (and its folder flushed).
// The invariants, which every step keeps:
//   J1. A file at a journal's name is a complete, flushed copy of the old
//       bytes; a partial copy lies only under the partial name.
//   J2. No old byte is overwritten before the journal is at its name and
//       the mark is on the document and flushed (J1, M1).
//   J3. The document holds its old bytes, its new bytes, or the mark
//       (M2, M3): a torn document is known from itself, by any run that can
//       read it, whoever runs it and by whatever name.
//   J4. The mark names a journal that is there, whole, as long as the mark
//       is on: the journal goes only after the mark (steps 7, 8), or after
//       the old bytes are back and flushed.
//   J5. The mark alone decides: a document that carries it is refused
//       (until a run can prove the rollback: the old bytes back from the
//       journal); a journal without a mark on its document stops nothing,
//       since the document was never touched, or was finished.
//   J6. A partial copy (a run killed while it wrote the journal) is
//       garbage: the document was not touched yet. A later save into the
//       same document removes such copies of its own (IsPartialJournalOf).
// A failure at steps 1–3 touches no old byte: the journal (or its partial
// copy) is removed and the save fails. A failure from step 4 on puts the old
// bytes back from memory (kPutBack, in the mark's order, M4), the mark last,
// and then removes the journal; where even that fails, the journal stays
// and the report names it. The journal's bytes are exactly the document's
// old bytes: restoring is copying it over the document's content.
//
// ---- Replace and create ----
//
//   kCreateTemp    a fresh hidden file beside the document (kCreateNew for
//                  a document that was not there);
//   kGiveAttributes  the document's owner, attributes and mode given to it
//                  (replace only);
//   kWriteTemp     the new text written into it;
//   kFlushTemp     flushed;
//   kRename        put at the document's name by one rename over it, so
//                  that the name is never empty (POSIX rename; Windows: a
//                  rename by the new file's handle that replaces what is
//                  there); kRenameNew for a new document, only while
//                  nothing is there;
//   kFlushFolder   the folder flushed, so that the rename survives a crash.
// A failure before kRename leaves the old document and removes the new file.
//
// ---- The failures ----
//
// NextAfter(step, fault) is the whole table of failures; the table test
// (tests/save_policy_test.cpp) walks it. A fault no row names gives the
// step's ordinary failure: the new file or the journal is removed and the
// document keeps its old bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace linkfix {

// What the file system promises about room for overwriting a file's blocks.
enum class TFileSystemKind {
  kKeepsBlocks,   // an overwrite reuses the blocks; fallocate reserves
  kCopyOnWrite,   // an overwrite may take new blocks (btrfs, XFS, overlay, ...)
};

// The facts of the situation, gathered by the platform. Each row of the
// road table is one fact; a fact not yet learnt stays false.
struct TSaveFacts {
  bool nothing_there = false;          // no file at the path at the load
  bool marked = false;                 // the mark of an interrupted save
  bool text_unchanged = false;         // the new text is the file's bytes
  bool reached_by_system = false;      // no name of its own (/proc/self/fd/N)
  bool hard_links = false;             // more than one name
  bool mount_point = false;            // bind-mounted into place
  bool sticky_refuses = false;         // the system refuses the rename
  bool folder_refuses_new_file = false;
  bool cannot_give_what_it_has = false;  // owner, attribute or mode
  bool rename_refused = false;         // replace was tried and refused
};

enum class TRoadKind {
  kNone,  // nothing to write
  kCreate,
  kReplace,
  kInPlace,
  kRefuse,
};

// Which row of the table decided (for the table test and for a reader of
// the code; the report does not show it).
enum class TRoadWhy {
  kNothingThere,
  kMarked,
  kUnchanged,
  kOnlyTheSystemReachesIt,
  kHardLinks,
  kMountPoint,
  kStickyFolder,
  kFolderRefusesNewFiles,
  kCannotGiveWhatItHas,
  kRenameRefused,
  kReplaceable,
};

// How a run ends when the policy says so; the platform raises the error
// that matches (ini/errors.h).
enum class TSaveError {
  kNone,
  kCreateError,    // EFCreateError: the document keeps its old bytes
  kWriteError,     // EWriteError: the document keeps its old bytes
  kChangedError,   // EFChangedError: another program changed the document
  kDamaged,        // EFDamagedError: the old bytes are in the named copy
  kJournalFound,   // EJournalFoundError: an interrupted run's journal
  kNotDurable,     // ENotDurableError: saved, but the rename may not last
  kJournalLeft,    // EJournalLeftError: saved, but the journal stays
};

struct TSaveRoad {
  TRoadKind kind = TRoadKind::kReplace;
  TRoadWhy why = TRoadWhy::kReplaceable;
  TSaveError error = TSaveError::kNone;  // kRefuse: how the run ends
};

// The one decision: the table above, row by row.
TSaveRoad ChooseSaveRoad(const TSaveFacts& facts);

// The steps of the roads. The order of each road is the order of its list
// below; kPutBack comes only after a failure.
enum class TSaveStep {
  // create
  kCreateNew,        // the new file beside, for a document not there
  kRenameNew,        // put at the name only while nothing is there
  // replace (kWriteTemp, kFlushTemp, kFlushFolder also create)
  kCreateTemp,
  kGiveAttributes,
  kWriteTemp,
  kFlushTemp,
  kRename,
  kFlushFolder,
  // in place
  kWriteJournal,
  kFlushJournal,
  kProveRoom,
  kWriteMark,
  kOverwrite,
  kFlushDocument,
  kClearMark,
  kRemoveJournal,
  // after a failure
  kPutBack,            // the old bytes written back from memory, cut, flushed
};

inline constexpr TSaveStep kCreateSteps[] = {
    TSaveStep::kCreateNew, TSaveStep::kWriteTemp, TSaveStep::kFlushTemp,
    TSaveStep::kRenameNew, TSaveStep::kFlushFolder,
};
inline constexpr TSaveStep kReplaceSteps[] = {
    TSaveStep::kCreateTemp, TSaveStep::kGiveAttributes, TSaveStep::kWriteTemp,
    TSaveStep::kFlushTemp, TSaveStep::kRename, TSaveStep::kFlushFolder,
};
inline constexpr TSaveStep kInPlaceSteps[] = {
    TSaveStep::kWriteJournal, TSaveStep::kFlushJournal, TSaveStep::kProveRoom,
    TSaveStep::kWriteMark,    TSaveStep::kOverwrite,    TSaveStep::kFlushDocument,
    TSaveStep::kClearMark,    TSaveStep::kRemoveJournal,
};

// Why a step failed, free of any system's error numbers. The platform maps
// its own (errno; GetLastError) with its own function.
enum class TSaveFault {
  kNoSpace,                    // ENOSPC, EDQUOT, EFBIG; ERROR_DISK_FULL
  kCrossDevice,                // EXDEV; ERROR_NOT_SAME_DEVICE
  kBusy,                       // EBUSY (a mount point, a file in use)
  kAccessRefused,              // EACCES, EPERM; ERROR_ACCESS_DENIED
  kReadOnly,                   // EROFS; ERROR_WRITE_PROTECT
  kIoError,                    // EIO; ERROR_CRC and the like
  kNotSupported,               // EOPNOTSUPP, ENOSYS (no fallocate)
  kExists,                     // EEXIST: something came to the name
  kNotFound,                   // ENOENT: the name went away
  kSharingViolation,           // ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION
  kOther,
};

enum class TNextKind {
  kFail,                // remove the new file or the journal; the document
                        // keeps its old bytes; raise `error`
  kWriteInPlace,        // give up the new file and take the in-place road
  kWriteBeyondEndFirst, // no reservation here: prove the room by writing
                        // the part beyond the old end before the rest
  kPutBack,             // put the old bytes back (kPutBack), then raise
                        // `error`
  kReportCopy,          // keep the copy and raise `error` naming it
  kReport,              // the new bytes are in place; raise `error`
};

struct TSaveNext {
  TNextKind kind = TNextKind::kFail;
  TSaveError error = TSaveError::kCreateError;
};

// The failure table: after `step` failed with `fault`, what comes next.
TSaveNext NextAfter(TSaveStep step, TSaveFault fault);

// Whether a copy-on-write file system's free space proves room for a new
// text of `new_size` bytes written over the document: the whole text plus a
// margin for the file system's own blocks (kCopyOnWriteMargin and an eighth
// of the text).
inline constexpr std::uint64_t kCopyOnWriteMargin = std::uint64_t{4} << 20;
bool FreeSpaceSuffices(std::uint64_t free_bytes, std::uint64_t new_size);

// A document's identity on its volume: POSIX device and inode (file_high
// 0); Windows volume serial number and the 128-bit file ID (or the 64-bit
// file index in file_low).
struct TFileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file_high = 0;
  std::uint64_t file_low = 0;
};

// The journal's name for the document named `document_name` (the last
// part of its path) with identity `id`: ".NAME.linkfix-old-VOLUME-FILE",
// the name cut to its first kJournalNameKeep bytes, the numbers in lower
// hexadecimal. Every place (beside the document, the private folder, the
// shared one) uses this name, so a later run through the same name finds an
// interrupted run's journal by the name alone (IsJournalOf for the other
// names); the identity keeps documents of the same name apart.
inline constexpr std::size_t kJournalNameKeep = 100;
std::string JournalName(std::string_view document_name, const TFileIdentity& id);

// Whether a file named `file_name` is a journal of the document with
// identity `id`, whatever name of the document it was made for: another
// name of a hard-linked document, or a file reached only through the
// system, whose name changes from run to run, has the same journal.
bool IsJournalOf(std::string_view file_name, const TFileIdentity& id);

// The names of one save's journal where the mark decides (POSIX): the name
// above and "-NONCE" (16 lower hexadecimal digits, the mark's nonce), and
// the partial copy's name while it is written, ".NAME.linkfix-part-VOLUME-
// FILE-NONCE". The nonce makes every save's journal a name of its own: no
// journal left of an earlier file (whose inode number came back) or made by
// another user at a foreseen name stands in a save's way, and a journal
// counts only for the document whose mark names it.
std::string JournalName(std::string_view document_name, const TFileIdentity& id, std::uint64_t nonce);
std::string PartialJournalName(std::string_view document_name, const TFileIdentity& id, std::uint64_t nonce);
// Whether `file_name` is the journal of the save with `nonce` into the
// document with identity `id`, made through whatever name of it.
bool IsJournalOf(std::string_view file_name, const TFileIdentity& id, std::uint64_t nonce);
// Whether `file_name` is a partial copy of a journal of the document with
// identity `id`, of any save.
bool IsPartialJournalOf(std::string_view file_name, const TFileIdentity& id);
// Whether `file_name` is the complete journal of some save into the
// document with identity `id` (its name ends with that save's nonce).
bool IsSomeJournalOf(std::string_view file_name, const TFileIdentity& id);

}  // namespace linkfix
