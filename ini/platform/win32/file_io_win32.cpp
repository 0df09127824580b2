// The document file on Windows.
//
// Load: the path is looked up with FindFirstFileA (a folder counts as no
// file) and opened for reading with read sharing only; the file is mapped
// read-only and the view is the document's bytes, so nothing is copied. The
// handle stays open until the save: while it is open no other program can
// open the file for writing or remove it, and the view cannot change under
// the document. (Windows refuses to cut a mapped file short.)
//
// Save: the text goes through a 1 MiB buffer into a new file with a short
// name in the document's folder, which ReplaceFileA puts in the document's
// place (keeping its security descriptor, creation time, attributes and
// short name); MoveFileExA only where no document exists. A symbolic link
// stays a link: the file it leads to is the one replaced. A file with
// several hard links, or one whose folder leaves no room under MAX_PATH for
// the new file's name, is written in place instead. Our own handle and view
// are given up just before the document is touched: a file with an open
// view or a handle without delete sharing cannot be replaced.
#include "ini/platform/win32/windows_api.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "ini/errors.h"
#include "ini/file_io.h"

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
bool StateOf(const std::string& path, TFileState& state) {
  THandle h(::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return h.valid() && StateOf(h.get(), state);
}

// A virus scanner, the search indexer or a sync client often holds a fresh
// file for a moment. Such failures are tried again with short waits, about
// a second in all; anything else fails at once.
bool Transient(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_UNABLE_TO_REMOVE_REPLACED || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

template <class Attempt>
bool WithRetries(Attempt attempt) {
  const ULONGLONG deadline = ::GetTickCount64() + 1000;
  DWORD wait = 10;
  for (;;) {
    if (attempt()) return true;
    DWORD error = ::GetLastError();
    if (!Transient(error) || ::GetTickCount64() + wait > deadline) {
      ::SetLastError(error);
      return false;
    }
    ::Sleep(wait);
    wait = std::min<DWORD>(wait * 2, 200);
  }
}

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

class TCountSink : public TByteSink {
 public:
  void Write(const char*, std::size_t size) override { total += size; }
  std::size_t total = 0;
};

// Fills a buffer of the counted size; the producer is asked twice, so a
// second pass that says more than the first is refused rather than overrun.
class TMemorySink : public TByteSink {
 public:
  TMemorySink(char* data, std::size_t capacity) : data_(data), capacity_(capacity) {}
  void Write(const char* data, std::size_t size) override {
    if (size > capacity_ - used) throw EWriteError();
    std::memcpy(data_ + used, data, size);
    used += size;
  }
  std::size_t used = 0;

 private:
  char* data_;
  std::size_t capacity_;
};

// The length of the path the system makes of `path` (the current folder put
// in front of a relative one), without its NUL.
std::size_t FullLength(const std::string& path) {
  char small[1];
  DWORD need = ::GetFullPathNameA(path.c_str(), 1, small, nullptr);
  return need == 0 ? std::numeric_limits<std::size_t>::max() : need - 1;
}

// Where the document's folder ends in its path: after the last "\", "/" or
// drive colon. The path is walked character by character, since the second
// byte of a double-byte character may be 0x5C.
std::size_t FolderLength(const std::string& path) {
  std::size_t end = 0;
  const char* begin = path.c_str();
  for (const char* p = begin; *p != '\0';) {
    const char* next = ::CharNextA(p);
    if (next == p) break;
    if (next - p == 1 && (*p == '\\' || *p == '/' || *p == ':')) end = static_cast<std::size_t>(next - begin);
    p = next;
  }
  return end;
}

// The file the text must reach: a symbolic link or junction is followed to
// its target (the final path the system gives the open file), so that the
// link itself stays. Where that cannot be learned or does not fit the ANSI
// calls, the path as given.
std::string ResolveTarget(const std::string& path) {
  THandle h(::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return path;
  char final_path[MAX_PATH + 16];
  DWORD n = ::GetFinalPathNameByHandleA(h.get(), final_path, sizeof final_path, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= sizeof final_path) return path;
  std::string target(final_path, n);
  if (target.rfind("\\\\?\\UNC\\", 0) == 0) {
    target = "\\\\" + target.substr(8);
  } else if (target.rfind("\\\\?\\", 0) == 0) {
    target.erase(0, 4);
  }
  if (target.size() >= MAX_PATH) return path;
  return target;
}

// A new file with a short name (about ten bytes) in the document's folder,
// so that a document whose own path is near MAX_PATH can still be replaced.
// Returns an invalid handle, with the error left, when none can be made.
HANDLE CreateTemp(const std::string& target, DWORD attributes, std::string& temp) {
  const std::string folder = target.substr(0, FolderLength(target));
  unsigned seed = static_cast<unsigned>(::GetCurrentProcessId() * 2654435761u ^ ::GetTickCount());
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    char name[16];
    std::snprintf(name, sizeof name, "~lf%04x.tmp", (seed + attempt * 40503u) & 0xFFFFu);
    temp = folder + name;
    HANDLE h = INVALID_HANDLE_VALUE;
    WithRetries([&] {
      h = ::CreateFileA(temp.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
      return h != INVALID_HANDLE_VALUE;
    });
    if (h != INVALID_HANDLE_VALUE) return h;
    DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

// Whether a new file's name fits beside the document under MAX_PATH, the
// current folder counted for a relative path.
bool TempFits(const std::string& target) {
  return FullLength(target.substr(0, FolderLength(target)) + "~lf0000.tmp") < MAX_PATH;
}

}  // namespace

namespace {

// The document as loaded: the open handle, and a read-only view of the
// whole file (none for an empty file).
class TWin32DocumentFile : public TDocumentFile {
 public:
  TWin32DocumentFile(std::string path, HANDLE file, const TFileState& state)
      : path_(std::move(path)), file_(file), state_(state) {}
  ~TWin32DocumentFile() override { LetGo(); }
  std::string_view Bytes() const override {
    return view_ ? std::string_view(static_cast<const char*>(view_), size_) : std::string_view();
  }
  // The view always holds the whole file: Windows refuses to cut a mapped
  // file short, and the load's sharing keeps writers out. A size that moved
  // all the same means someone wrote through a way the sharing cannot see.
  void CheckBytes() const override {
    LARGE_INTEGER size;
    if (file_.valid() && (!::GetFileSizeEx(file_.get(), &size) || static_cast<unsigned long long>(size.QuadPart) != size_))
      throw EFChangedError(path_);
  }
  const TFileState& State() const { return state_; }
  HANDLE Handle() const { return file_.get(); }
  void SetView(const void* view, std::size_t size) {
    view_ = view;
    size_ = size;
  }
  // Gives up the view and the handle, so that the save can replace or
  // rewrite the file; the bytes are gone from here on.
  void LetGo() const {
    if (view_) ::UnmapViewOfFile(view_);
    view_ = nullptr;
    file_.Close();
  }

 private:
  std::string path_;
  mutable THandle file_;
  mutable const void* view_ = nullptr;
  std::size_t size_ = 0;
  TFileState state_;
};

}  // namespace

std::unique_ptr<TDocumentFile> OpenDocumentFile(const std::string& path) {
  WIN32_FIND_DATAA found;
  HANDLE find = ::FindFirstFileA(path.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return nullptr;
  ::FindClose(find);
  if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return nullptr;

  THandle file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) throw EFOpenError(path);
  TFileState state;
  if (!StateOf(file.get(), state) || state.size >= std::numeric_limits<std::size_t>::max()) throw EFOpenError(path);

  auto opened = std::make_unique<TWin32DocumentFile>(path, file.Release(), state);
  if (state.size > 0) {
    // The view keeps the mapping alive; its handle is not needed.
    THandle mapping(::CreateFileMappingA(opened->Handle(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping.valid()) throw EFOpenError(path);
    const void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
    if (!view) throw EFOpenError(path);
    opened->SetView(view, static_cast<std::size_t>(state.size));
  }
  return opened;
}

namespace {

// Writes the text straight into the document: for a file with several hard
// links, which a replacement would split from its other names, and where no
// new file can be made beside it. The text is made in memory first, while
// the document's bytes are still there to read. The part beyond the old
// end is written first, so that a full disk fails before any old byte is
// overwritten; the file is then cut back to its old length.
void WriteInPlace(const std::string& path, const std::string& target, const TWin32DocumentFile* opened,
                  const std::function<void(TByteSink&)>& produce) {
  TCountSink count;
  produce(count);
  std::unique_ptr<char[]> text(new char[count.total + 1]);
  TMemorySink memory(text.get(), count.total);
  produce(memory);
  const std::size_t size = memory.used;
  if (opened) opened->LetGo();

  THandle doc;
  WithRetries([&] {
    doc.Reset(::CreateFileA(target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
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

}  // namespace

void WriteDocumentFile(const std::string& path, const TDocumentFile* opened_file,
                       const std::function<void(TByteSink&)>& produce) {
  const auto* opened = dynamic_cast<const TWin32DocumentFile*>(opened_file);
  const std::string target = ResolveTarget(path);

  // A folder or a read-only file is refused at once: neither goes away by
  // waiting.
  DWORD attributes = ::GetFileAttributesA(target.c_str());
  bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))) throw EFCreateError(path);
  TFileState now;
  if (exists && !StateOf(target, now)) throw EFCreateError(path);
  if (opened && (!exists || !now.SameFileAs(opened->State()))) throw EFChangedError(path);

  if (exists && (now.links > 1 || !TempFits(target))) {
    WriteInPlace(path, target, opened, produce);
    return;
  }

  // The new file starts with the document's attributes (hidden, archive...)
  // so that even a plain move keeps them.
  DWORD new_attributes = exists ? (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                                 FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED))
                                : 0;
  if (new_attributes == 0) new_attributes = FILE_ATTRIBUTE_NORMAL;
  std::string temp;
  THandle out(CreateTemp(target, new_attributes, temp));
  if (!out.valid()) {
    // A folder that refuses new files, while the document itself may still
    // be writable.
    if (exists && ::GetLastError() == ERROR_ACCESS_DENIED) {
      WriteInPlace(path, target, opened, produce);
      return;
    }
    throw EFCreateError(path);
  }

  // From here on a failure removes the new file and leaves the document.
  struct TRemoveTemp {
    THandle& out;
    const std::string& name;
    bool armed = true;
    ~TRemoveTemp() {
      if (!armed) return;
      out.Close();
      ::DeleteFileA(name.c_str());
    }
  } guard{out, temp};

  TFileSink sink(out.get());
  produce(sink);
  sink.Flush();
  if (!::FlushFileBuffers(out.get())) throw EWriteError();
  if (!out.Close()) throw EWriteError();
  if (opened) opened->LetGo();

  if (!exists) {
    bool moved = WithRetries([&] { return ::MoveFileExA(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) != 0; });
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
  WithRetries([&] {
    probe.Reset(::CreateFileA(target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    return probe.valid();
  });
  if (!probe.valid()) throw EFCreateError(path);
  if (opened && (!StateOf(probe.get(), now) || !now.SameFileAs(opened->State()))) throw EFChangedError(path);
  probe.Close();

  if (!WithRetries([&] { return ::ReplaceFileA(target.c_str(), temp.c_str(), nullptr, 0, nullptr, nullptr) != 0; }))
    throw EFCreateError(path);
  guard.armed = false;
}

}  // namespace linkfix
