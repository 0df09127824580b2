// The document file on this platform: the edge between the document and the
// file system. The core never opens a file itself; it asks this edge for the
// file's bytes at the load and hands it a producer of the new text at the
// save.
//
// Calling sequence (one run):
//   auto file = OpenDocumentFile(path);   // none: no file there
//   ... parse file->Bytes(); file->CheckBytes() before trusting a refusal ...
//   WriteDocumentFile(path, file.get(), produce);
//   file.reset();                         // after the save, never before
//
// The opened file is held (and, where the platform has locks, locked) from
// the load until it is released or let go, so that the save can tell
// whether it is still the file that was read. On Windows the save gives it
// up itself once the new text is ready, to write or replace the file, and
// then checks that the file it opens again is the one that was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace linkfix {

// Receives the saved text piece by piece.
class TByteSink {
 public:
  virtual ~TByteSink() = default;
  virtual void Write(const char* data, std::size_t size) = 0;
};

// An existing document file, open from the load until it is released or
// let go (on Windows, until the save writes at the latest).
class TDocumentFile {
 public:
  virtual ~TDocumentFile() = default;
  // The file's bytes as the load sees them: a copy read once into the
  // process's own memory (the snapshot), valid while this object lives,
  // whatever happens to the file. Where the file holds a NUL byte the read
  // stops soon after it: the view then ends a little past its first NUL,
  // and the load refuses the file there.
  virtual std::string_view Bytes() const = 0;
  // Raises EFChangedError when the bytes seen may not all be the file's
  // (another program cut the file short while it was being read). The load
  // calls it before it refuses or trusts what it parsed. On POSIX systems
  // a read cut short raised it during the open already; this asks whether
  // the file changed while it was read (a read racing a cut can see zeros).
  virtual void CheckBytes() const = 0;
  // For a reader that will not save: closes the file and gives up its lock,
  // keeping Bytes() whole. The file must not be saved after it.
  virtual void LetGo() {}
  // The path of the journal of the interrupted save whose mark carries
  // `nonce` (ini/save_mark.h), found where this system puts journals; empty
  // where none is found. For a mark whose head, which names the journal,
  // was overwritten.
  virtual std::string JournalOf(std::uint64_t /*nonce*/) const { return {}; }
};

// Opens the document at path for reading. Returns none when nothing is there
// (or only a folder). Raises EFOpenError when an existing file cannot be
// opened or read, EFChangedError when it is cut short while it is read.
std::unique_ptr<TDocumentFile> OpenDocumentFile(const std::string& path);

// A document that carries the mark of an interrupted save into it
// (ini/save_mark.h), found with the journal of that very save: open and
// locked, as the load holds a document, until released.
class TInterruptedSave {
 public:
  virtual ~TInterruptedSave() = default;
  // The document's bytes as found, the journal's (the document's old
  // bytes, whole) and the mark as the save wrote it.
  virtual std::string_view Document() const = 0;
  virtual std::string_view Journal() const = 0;
  virtual std::string_view Mark() const = 0;
  virtual const std::string& JournalPath() const = 0;
  // Puts the journal's bytes back into the document, in the mark's order
  // (the mark's bytes last), flushes it and removes the journal. Raises
  // EFChangedError where the document changed since it was read (nothing is
  // written then), EFDamagedError naming the journal where a write failed.
  virtual void PutBack() = 0;
};

// Opens the document at path and the journal its mark names, where the
// document carries a mark and the journal of that save (of this very file,
// the user's own, whole) is found; none otherwise, or where no file is
// there. Nothing is written.
std::unique_ptr<TInterruptedSave> OpenInterruptedSave(const std::string& path);

// Replaces the file at path with what `produce` writes to its sink. `opened`
// is the file the load read (none when there was none); `produce` may read
// its bytes, so the edge must never overwrite them while it runs. Raises
// EFCreateError when the file cannot be created or opened for writing,
// EWriteError when the text cannot be written in full, EFChangedError when
// the file is no longer the one that was read, EJournalFoundError when the
// document carries the mark of an earlier, interrupted save into it (the
// file is not touched); in every case the file keeps its old content. The
// exceptions: EFDamagedError, where a write into the document itself failed
// partway and even putting its old bytes back failed (the old bytes are in
// the journal it names); ENotDurableError and EJournalLeftError, where the
// new text is saved but the folder's flush, or the journal's removal,
// failed. The road and the steps are ini/save_policy.h's.
void WriteDocumentFile(const std::string& path, const TDocumentFile* opened,
                       const std::function<void(TByteSink&)>& produce);

}  // namespace linkfix
