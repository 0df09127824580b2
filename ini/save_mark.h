// The mark of an interrupted save into the document itself, and the order in
// which the bytes of such a save go into the file. The same on every
// system; the platform writes what the plan says with its own calls.
//
// Why a mark: a journal is found only by a run that looks where it lies,
// and where that is depends on who runs, with what environment, by which
// name and with which rights on the folders. The mark lies in the document
// itself, so any run that can read the document sees that its last save
// into it was cut short, and a person who opens it sees it on its first
// line.
//
// The mark is one comment line of exactly kSaveMarkSize bytes, written over
// the document's head:
//
//   kMarkHead  LENGTH ":" JOURNAL  spaces  kMarkTail NONCE CR LF
//
// JOURNAL is the journal's path (its name alone where the path does not fit,
// LENGTH its length in decimal), NONCE 16 lower hexadecimal digits that the
// journal's name ends with too (JournalName with a nonce), so that the mark
// and its journal belong to each other and to no other file. Both ends of
// the line say it is a mark. A write of at most the mark's 512 bytes at the
// file's start (one sector, within one page) is taken to land whole or not
// at all, as it does under a kill and on most devices under a power cut;
// a longer write may land in part.
//
// The rules of a write into the document itself (the numbered invariants
// of ini/save_policy.h rest on them):
//   M1. The mark goes on (and is flushed) after the journal is complete and
//       flushed at its name, and before any other old byte is overwritten.
//   M2. While the mark is on, no write touches the mark's bytes but the
//       last one, which writes the new text's head over it. A new text
//       shorter than the mark: where it ends before the mark's tail, the
//       tail stays until the head is written and flushed, and the cut to
//       the new size comes last; where it reaches into the tail, the cut
//       comes first (the mark's head stays whole) and the text last.
//   M3. Every other byte is written, and flushed, before the mark goes.
//   M4. Putting the old bytes back keeps the same order: the bytes behind
//       the mark first, the mark's bytes last.
// So a file that holds neither its old bytes nor its new ones carries the
// mark, wherever the save was cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linkfix {

inline constexpr std::size_t kSaveMarkSize = 512;
inline constexpr std::string_view kMarkHead = "; linkfix: a save was interrupted here; the old bytes are in ";
inline constexpr std::string_view kMarkTail = " ;linkfix-mark-";

// The mark for a save whose journal is at `journal_path` (its last part is
// the journal's name) with `nonce`: kSaveMarkSize bytes.
std::string MakeSaveMark(std::string_view journal_path, std::uint64_t nonce);

// What a mark found at a document's start tells.
struct TSaveMark {
  // The journal's path (or name) as the mark holds it; empty where that
  // part of the mark is gone (overwritten by the new text's head).
  std::string journal;
  // The nonce; none where the mark's end is gone.
  std::optional<std::uint64_t> nonce;
};

// The mark at the start of `bytes` (a file's first bytes, or all of them),
// or none. A file whose whole first line is a mark of the program, or
// whose kSaveMarkSize-th byte ends the mark's tail, carries one.
std::optional<TSaveMark> ReadSaveMark(std::string_view bytes);

// One move of the plan of a write into the document itself.
struct TMarkMove {
  enum TKind {
    kWriteMark,  // the mark at offset 0
    kWriteNew,   // the new text's bytes [begin, end) at offset begin
    kWriteOld,   // the old bytes [begin, end) at offset begin
    kCut,        // the file cut (or grown) to `begin` bytes
    kFlush,      // the file flushed
  };
  TKind kind;
  std::uint64_t begin = 0, end = 0;
  bool operator==(const TMarkMove&) const = default;
};

// The moves of the steps of ini/save_policy.h, for an old file of
// `old_size` bytes and a new text of `new_size`:
//   kWriteMark: the mark on, flushed (the file then holds at least
//     MarkedSize(old_size) bytes);
//   kOverwrite: every byte of the new text but its head, and the cut
//     (`tail_written`: the bytes from MarkedSize(old_size) on are in
//     already, written to prove the room);
//   kClearMark: the head over the mark, flushed, and the cut of a text
//     shorter than the mark;
//   kPutBack: the old bytes back in the same order (M4), flushed; after a
//     failure in kClearMark (`mark_again`), the mark whole again first.
std::vector<TMarkMove> MarkMoves(std::uint64_t old_size);
std::vector<TMarkMove> OverwriteMoves(std::uint64_t old_size, std::uint64_t new_size, bool tail_written);
std::vector<TMarkMove> ClearMarkMoves(std::uint64_t new_size);
std::vector<TMarkMove> PutBackMoves(std::uint64_t old_size, bool mark_again);

// Whether `document` is exactly what a save into it leaves when it is cut
// at some moment after the mark went on (a kill, a power cut): the moves
// above from the old bytes `old` towards the new text `text`, with the mark
// `mark`, the last one cut off after any number of its bytes. Only then may
// a later run put the old bytes back without a person: any other content
// (an edit since, another text, another save's mark) is refused. Time and
// memory linear in the sizes.
bool IsCutSave(std::string_view document, std::string_view old, std::string_view text, std::string_view mark);

// The file's size once the mark is on.
inline std::uint64_t MarkedSize(std::uint64_t old_size) {
  return old_size > kSaveMarkSize ? old_size : kSaveMarkSize;
}

}  // namespace linkfix
