// The document file on Windows.
//
// Paths: the ANSI path of the command line is turned once into a wide,
// absolute path with the "\\?\" prefix (the system's ANSI code page, as the
// ANSI calls would), and every file call takes that form, which knows no
// MAX_PATH limit. Names and messages stay the ANSI bytes the user gave.
//
// Load: only "not found" means no file (a folder counts as none too); a
// path the system will not look at goes on to the open and its error. The
// file is opened for reading with read sharing only; the open, and a read
// that meets a locked range, are tried again for about a second while
// another program holds the file (a virus scanner, a sync client). The bytes are read once into memory this process owns
// (address space reserved for the whole file, committed as the read goes),
// and the read stops after the first block that holds a NUL: such a file is
// no text and is refused without being read whole. Nothing after the load
// reads the file. The handle stays open until the save: while it is open no
// other program can open the file for writing or remove it.
//
// Save: one step looks at the file and chooses the road, by this table.
//
//   situation at the save                              road
//   -------------------------------------------------  -----------------------
//   a folder or a read-only file at the name           EFCreateError
//   the name cannot be looked at (not "not found")     EFCreateError
//   loaded, and now gone or not the file that was      EFChangedError
//     read (identity, size or write time differ)
//   a file with several hard links                     in place
//   a file, and a new file can be made beside it       new file, ReplaceFileW
//   a file, and its folder refuses a new file          in place
//     (access denied, or a name the system still
//     finds too long)
//   no file, and a new file can be made beside it      new file, MoveFileExW
//   no file, and no new file can be made               EFCreateError
//
// The new file has a short name (~lfXXXX.tmp) in the document's folder; it
// takes the text through a 1 MiB buffer and is flushed before it is put in
// the document's place. ReplaceFileW keeps the document's security
// descriptor, creation time, attributes and short name. A symbolic link
// stays a link: the file it leads to is the one replaced. In place, the text
// is made whole in memory and the part beyond the old end written first, so
// that a full disk fails before an old byte is overwritten. Our own handle
// is given up just before the document is touched: a handle without delete
// sharing keeps a file from being replaced.
#include "ini/platform/win32/windows_api.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "ini/errors.h"
#include "ini/file_io.h"
#include "ini/text_sinks.h"

namespace linkfix {
namespace {

// Closes a handle when its scope ends.
class THandle {
 public:
  explicit THandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~THandle() { Close(); }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void Reset(HANDLE h) {
    Close();
    h_ = h;
  }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  bool Close() {
    if (!valid()) return true;
    bool ok = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

// ---- Paths ----

// The wide, absolute form of an ANSI path with the "\\?\" prefix, which the
// wide calls take at any length. Empty when the path cannot be converted.
std::wstring LongPath(const std::string& path) {
  if (path.empty() || path.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  const int n = static_cast<int>(path.size());
  int wide_n = ::MultiByteToWideChar(CP_ACP, 0, path.data(), n, nullptr, 0);
  if (wide_n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(wide_n), L'\0');
  if (::MultiByteToWideChar(CP_ACP, 0, path.data(), n, wide.data(), wide_n) != wide_n) return {};
  // Already in the system's own form: taken as it stands.
  if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) return wide;
  DWORD need = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (need == 0) return {};
  std::wstring full(need, L'\0');
  DWORD got = ::GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return {};
  full.resize(got);
  // A device name (NUL, COM1...) becomes "\\.\NAME": taken as it stands.
  if (full.rfind(L"\\\\.\\", 0) == 0 || full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
  return L"\\\\?\\" + full;
}

// Where the folder ends in a wide path: after its last backslash.
std::wstring FolderOf(const std::wstring& path) {
  std::size_t at = path.find_last_of(L'\\');
  return at == std::wstring::npos ? std::wstring() : path.substr(0, at + 1);
}

// Nothing at the name, as opposed to a name the system cannot look at.
bool NotFound(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// What is at a name: a file, nothing (only "not found"), or an error.
enum class TLook { kFile, kFolder, kNothing, kCannotLook };

TLook LookAt(const std::wstring& path, DWORD* attributes = nullptr) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return NotFound(::GetLastError()) ? TLook::kNothing : TLook::kCannotLook;
  }
  if (attributes) *attributes = data.dwFileAttributes;
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? TLook::kFolder : TLook::kFile;
}

// ---- The file's identity ----

// What identifies the file that was read: a change in any of these means
// another program has written, replaced or removed it.
struct TFileState {
  unsigned long long size = 0;
  FILETIME written{};
  DWORD volume = 0, index_high = 0, index_low = 0;
  DWORD links = 1;

  bool SameFileAs(const TFileState& o) const {
    return size == o.size && written.dwLowDateTime == o.written.dwLowDateTime &&
           written.dwHighDateTime == o.written.dwHighDateTime && volume == o.volume &&
           index_high == o.index_high && index_low == o.index_low;
  }
};

bool StateOf(HANDLE h, TFileState& state) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return false;
  state.size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  state.written = info.ftLastWriteTime;
  state.volume = info.dwVolumeSerialNumber;
  state.index_high = info.nFileIndexHigh;
  state.index_low = info.nFileIndexLow;
  state.links = info.nNumberOfLinks;
  return true;
}

// Asks for attributes only: such an open never conflicts with the sharing
// of other programs' handles.
HANDLE OpenForAttributes(const std::wstring& path) {
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool StateOf(const std::wstring& path, TFileState& state) {
  THandle h(OpenForAttributes(path));
  return h.valid() && StateOf(h.get(), state);
}

// ---- Waiting for other programs ----

// A virus scanner, the search indexer or a sync client often holds a file
// for a moment. Such failures are tried again with short waits, about a
// second in all; anything else fails at once.
constexpr ULONGLONG kRetryMs = 1000;

// While the document is read: another program has it open in a way that
// excludes ours, or has locked a range of it.
bool BusyForReading(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

// While the save makes, replaces or opens a file: the same, or a file that
// another program is still closing or deleting.
bool BusyForWriting(DWORD error) {
  return BusyForReading(error) || error == ERROR_ACCESS_DENIED || error == ERROR_UNABLE_TO_REMOVE_REPLACED ||
         error == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

template <class Attempt>
bool WithRetries(bool (*busy)(DWORD), Attempt attempt) {
  const ULONGLONG deadline = ::GetTickCount64() + kRetryMs;
  DWORD wait = 10;
  for (;;) {
    if (attempt()) return true;
    DWORD error = ::GetLastError();
    if (!busy(error) || ::GetTickCount64() + wait > deadline) {
      ::SetLastError(error);
      return false;
    }
    ::Sleep(wait);
    wait = std::min<DWORD>(wait * 2, 200);
  }
}

// ---- Writing ----

// What a single ReadFile or WriteFile call can move.
constexpr std::size_t kMaxIo = std::numeric_limits<DWORD>::max();

DWORD IoSize(std::size_t n) { return static_cast<DWORD>(n < kMaxIo ? n : kMaxIo); }

bool WriteWhole(HANDLE h, const char* p, std::size_t n) {
  while (n > 0) {
    DWORD written = 0;
    if (!::WriteFile(h, p, IoSize(n), &written, nullptr) || written == 0) return false;
    p += written;
    n -= written;
  }
  return true;
}

bool Seek(HANDLE h, unsigned long long offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return ::SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != 0;
}

// The text through one reused buffer: a document of any size costs 1 MiB
// here, and most writes are whole buffers.
class TFileSink : public TByteSink {
 public:
  static constexpr std::size_t kCapacity = std::size_t{1} << 20;
  explicit TFileSink(HANDLE h) : h_(h), buffer_(new char[kCapacity]) {}
  void Write(const char* data, std::size_t size) override {
    if (size >= kCapacity - used_) {
      Flush();
      if (size >= kCapacity) {
        if (!WriteWhole(h_, data, size)) throw EWriteError();
        return;
      }
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
  }
  void Flush() {
    if (used_ > 0 && !WriteWhole(h_, buffer_.get(), used_)) throw EWriteError();
    used_ = 0;
  }

 private:
  HANDLE h_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

// ---- The snapshot ----

// The document's bytes in memory of this process: address space for the
// whole file is reserved at once and committed block by block as the read
// goes, so a large file that turns out to be no text costs only what was
// read of it.
class TSnapshot {
 public:
  static constexpr std::size_t kBlock = std::size_t{4} << 20;

  TSnapshot() = default;
  ~TSnapshot() {
    if (base_) ::VirtualFree(base_, 0, MEM_RELEASE);
  }
  TSnapshot(const TSnapshot&) = delete;
  TSnapshot& operator=(const TSnapshot&) = delete;

  // Reads up to `size` bytes from the file's start; stops after the first
  // block that holds a NUL, and where the file ends early (`short_read`).
  // Raises EFOpenError when the system cannot read the file, EOutOfMemory
  // when there is no memory for it.
  void Read(HANDLE h, std::size_t size, const std::string& path) {
    if (size == 0) return;
    base_ = static_cast<char*>(::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS));
    if (!base_) throw EOutOfMemory();
    while (size_ < size) {
      const std::size_t want = std::min(kBlock, size - size_);
      if (!::VirtualAlloc(base_ + size_, want, MEM_COMMIT, PAGE_READWRITE)) throw EOutOfMemory();
      std::size_t got = 0;
      while (got < want) {
        DWORD n = 0;
        // A range another program has locked is waited for like the open.
        if (!WithRetries(BusyForReading,
                         [&] { return ::ReadFile(h, base_ + size_ + got, IoSize(want - got), &n, nullptr) != 0; }))
          throw EFOpenError(path);
        if (n == 0) break;
        got += n;
      }
      const bool nul = std::memchr(base_ + size_, '\0', got) != nullptr;
      size_ += got;
      if (got < want) {
        short_read_ = true;
        return;
      }
      if (nul) return;
    }
  }

  std::string_view Bytes() const { return base_ ? std::string_view(base_, size_) : std::string_view(); }
  bool short_read() const { return short_read_; }

 private:
  char* base_ = nullptr;
  std::size_t size_ = 0;
  bool short_read_ = false;
};

// The document as loaded: its bytes, and the open handle that keeps
// writers out until the save.
class TWin32DocumentFile : public TDocumentFile {
 public:
  TWin32DocumentFile(std::wstring long_path, HANDLE file, const TFileState& state)
      : long_path_(std::move(long_path)), file_(file), state_(state) {}
  std::string_view Bytes() const override { return snapshot_.Bytes(); }
  // The read met the file's end before the size the open saw: another
  // program cut it short through a way the sharing cannot see.
  void CheckBytes() const override {
    if (snapshot_.short_read()) throw EFChangedError(path_);
  }
  void Read(const std::string& path) {
    path_ = path;
    snapshot_.Read(file_.get(), static_cast<std::size_t>(state_.size), path);
  }
  const std::wstring& long_path() const { return long_path_; }
  const TFileState& State() const { return state_; }
  void LetGo() override { Release(); }
  // Gives up the handle, so that the save can replace or rewrite the file;
  // the bytes stay.
  void Release() const { file_.Close(); }

 private:
  std::wstring long_path_;
  std::string path_;
  mutable THandle file_;
  TFileState state_;
  TSnapshot snapshot_;
};

}  // namespace

std::unique_ptr<TDocumentFile> OpenDocumentFile(const std::string& path) {
  const std::wstring long_path = LongPath(path);
  if (long_path.empty()) throw EFOpenError(path);
  const TLook look = LookAt(long_path);
  if (look == TLook::kNothing || look == TLook::kFolder) return nullptr;

  // A name that could not be looked at goes on to the open, whose error is
  // the one reported.
  THandle file;
  WithRetries(BusyForReading, [&] {
    file.Reset(::CreateFileW(long_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.valid();
  });
  if (!file.valid()) throw EFOpenError(path);
  TFileState state;
  if (!StateOf(file.get(), state) || state.size >= std::numeric_limits<std::size_t>::max()) throw EFOpenError(path);

  auto opened = std::make_unique<TWin32DocumentFile>(long_path, file.Release(), state);
  opened->Read(path);
  return opened;
}

namespace {

// ---- The save ----

// The file the text must reach: a symbolic link or junction is followed to
// its target (the final path the system gives the open file), so that the
// link itself stays. Where that cannot be learned, the path as given.
std::wstring ResolveTarget(const std::wstring& path) {
  THandle h(OpenForAttributes(path));
  if (!h.valid()) return path;
  DWORD need = ::GetFinalPathNameByHandleW(h.get(), nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (need == 0) return path;
  std::wstring target(need, L'\0');
  DWORD got = ::GetFinalPathNameByHandleW(h.get(), target.data(), need, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (got == 0 || got >= need) return path;
  target.resize(got);
  return target.rfind(L"\\\\?\\", 0) == 0 ? target : path;
}

// A new file with a short name in the document's folder. Returns an
// invalid handle, with the error left, when none can be made.
HANDLE CreateTemp(const std::wstring& target, DWORD attributes, std::wstring& temp) {
  const std::wstring folder = FolderOf(target);
  unsigned seed = static_cast<unsigned>(::GetCurrentProcessId() * 2654435761u ^ ::GetTickCount());
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const unsigned number = (seed + attempt * 40503u) & 0xFFFFu;
    std::wstring name = L"~lf";
    for (int shift = 12; shift >= 0; shift -= 4) name.push_back(L"0123456789abcdef"[(number >> shift) & 0xFu]);
    temp = folder + name + L".tmp";
    HANDLE h = INVALID_HANDLE_VALUE;
    WithRetries(BusyForWriting, [&] {
      h = ::CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
      return h != INVALID_HANDLE_VALUE;
    });
    if (h != INVALID_HANDLE_VALUE) return h;
    DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

// Where the new file is refused but the document itself may still be
// written: a folder that refuses new files, or a name that the system still
// finds too long.
bool RefusedBeside(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_INVALID_NAME;
}

enum class TRoad { kReplace, kCreate, kInPlace };

// What the one decision of the save knows: the resolved name, whether a
// file is there and, for the two roads through a new file, that file.
struct TSavePlan {
  TRoad road = TRoad::kCreate;
  std::wstring target;
  bool exists = false;
  std::wstring temp;
  THandle out;
};

// The table of the opening comment, in order; raises where the save must
// not go on.
void ChooseRoad(const std::string& path, const TWin32DocumentFile* opened, TSavePlan& plan) {
  plan.target = ResolveTarget(opened ? opened->long_path() : LongPath(path));
  if (plan.target.empty()) throw EFCreateError(path);

  // A folder or a read-only file: neither goes away by waiting.
  DWORD attributes = 0;
  const TLook look = LookAt(plan.target, &attributes);
  if (look == TLook::kCannotLook || look == TLook::kFolder) throw EFCreateError(path);
  if (look == TLook::kFile && (attributes & FILE_ATTRIBUTE_READONLY)) throw EFCreateError(path);
  plan.exists = look == TLook::kFile;
  TFileState now;
  if (plan.exists && !StateOf(plan.target, now)) throw EFCreateError(path);
  if (opened && (!plan.exists || !now.SameFileAs(opened->State()))) throw EFChangedError(path);

  if (plan.exists && now.links > 1) {
    plan.road = TRoad::kInPlace;
    return;
  }
  // The new file starts with the document's attributes (hidden, archive...)
  // so that even a plain move keeps them.
  DWORD new_attributes = plan.exists ? (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED))
                                     : 0;
  if (new_attributes == 0) new_attributes = FILE_ATTRIBUTE_NORMAL;
  plan.out.Reset(CreateTemp(plan.target, new_attributes, plan.temp));
  if (plan.out.valid()) {
    plan.road = plan.exists ? TRoad::kReplace : TRoad::kCreate;
    return;
  }
  if (plan.exists && RefusedBeside(::GetLastError())) {
    plan.road = TRoad::kInPlace;
    return;
  }
  throw EFCreateError(path);
}

// Writes the text straight into the document. The text is made in memory
// first; the part beyond the old end is written first, so that a full disk
// fails before any old byte is overwritten; the file is then cut back to its
// new length.
void WriteInPlace(const std::string& path, const std::wstring& target, const TWin32DocumentFile* opened,
                  const std::function<void(TByteSink&)>& produce) {
  TCountSink count;
  produce(count);
  std::unique_ptr<char[]> text(new char[count.total + 1]);
  TMemorySink memory(text.get(), count.total);
  produce(memory);
  const std::size_t size = memory.used;
  if (opened) opened->Release();

  THandle doc;
  WithRetries(BusyForWriting, [&] {
    doc.Reset(::CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    return doc.valid();
  });
  if (!doc.valid()) throw EFCreateError(path);
  TFileState now;
  if (!StateOf(doc.get(), now)) throw EFCreateError(path);
  if (opened && !now.SameFileAs(opened->State())) throw EFChangedError(path);

  const unsigned long long old_size = now.size;
  if (size > old_size) {
    if (!Seek(doc.get(), old_size) || !WriteWhole(doc.get(), text.get() + old_size, size - old_size)) {
      if (Seek(doc.get(), old_size)) ::SetEndOfFile(doc.get());
      throw EWriteError();
    }
  }
  const std::size_t head = size < old_size ? size : static_cast<std::size_t>(old_size);
  if (!Seek(doc.get(), 0) || !WriteWhole(doc.get(), text.get(), head)) throw EWriteError();
  if (!Seek(doc.get(), size) || !::SetEndOfFile(doc.get())) throw EWriteError();
  if (!::FlushFileBuffers(doc.get())) throw EWriteError();
  if (!doc.Close()) throw EWriteError();
}

// Writes the text into the new file and puts it in the document's place.
void WriteThroughNewFile(const std::string& path, TSavePlan& plan, const TWin32DocumentFile* opened,
                         const std::function<void(TByteSink&)>& produce) {
  // From here on a failure removes the new file and leaves the document.
  struct TRemoveTemp {
    TSavePlan& plan;
    bool armed = true;
    ~TRemoveTemp() {
      if (!armed) return;
      plan.out.Close();
      ::DeleteFileW(plan.temp.c_str());
    }
  } guard{plan};

  TFileSink sink(plan.out.get());
  produce(sink);
  sink.Flush();
  if (!::FlushFileBuffers(plan.out.get())) throw EWriteError();
  if (!plan.out.Close()) throw EWriteError();
  if (opened) opened->Release();

  const std::wstring& target = plan.target;
  if (plan.road == TRoad::kCreate) {
    bool moved = WithRetries(BusyForWriting, [&] {
      return ::MoveFileExW(plan.temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    });
    if (!moved) {
      DWORD error = ::GetLastError();
      if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) throw EFChangedError(path);
      throw EFCreateError(path);
    }
    guard.armed = false;
    return;
  }

  // The document must be free: a program that holds it open in any way
  // makes the save fail (after the retries). The exclusive open is also
  // the last look at whether it is still the file that was read.
  THandle probe;
  WithRetries(BusyForWriting, [&] {
    probe.Reset(::CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    return probe.valid();
  });
  if (!probe.valid()) throw EFCreateError(path);
  TFileState now;
  if (opened && (!StateOf(probe.get(), now) || !now.SameFileAs(opened->State()))) throw EFChangedError(path);
  probe.Close();

  if (!WithRetries(BusyForWriting, [&] {
        return ::ReplaceFileW(target.c_str(), plan.temp.c_str(), nullptr, 0, nullptr, nullptr) != 0;
      }))
    throw EFCreateError(path);
  guard.armed = false;
}

}  // namespace

void WriteDocumentFile(const std::string& path, const TDocumentFile* opened_file,
                       const std::function<void(TByteSink&)>& produce) {
  const auto* opened = dynamic_cast<const TWin32DocumentFile*>(opened_file);
  TSavePlan plan;
  ChooseRoad(path, opened, plan);
  if (plan.road == TRoad::kInPlace) {
    WriteInPlace(path, plan.target, opened, produce);
  } else {
    WriteThroughNewFile(path, plan, opened, produce);
  }
}

}  // namespace linkfix
