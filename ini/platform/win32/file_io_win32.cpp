// The document file on Windows.
//
// The load looks the path up with FindFirstFileA (a folder counts as no
// file), opens it for reading with read sharing and reads it with one
// ReadFile. The save builds the whole text first and writes it with one
// WriteFile into a new file beside the document, flushes it and moves it
// over the document with write-through, so the document is always either
// the old file or the new one.
#include "ini/platform/win32/windows_api.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "ini/errors.h"
#include "ini/file_io.h"

namespace linkfix {
namespace {

// Closes a handle when its scope ends.
class THandle {
 public:
  explicit THandle(HANDLE h) : h_(h) {}
  ~THandle() { Close(); }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  bool Close() {
    if (!valid()) return true;
    bool ok = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

class TCountSink : public TByteSink {
 public:
  void Write(const char*, std::size_t size) override { total += size; }
  std::size_t total = 0;
};

// Fills a buffer of the counted size; the producer is asked twice, so a
// second pass that says more than the first is refused rather than overrun.
class TBufferSink : public TByteSink {
 public:
  TBufferSink(char* data, std::size_t capacity) : data_(data), capacity_(capacity) {}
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

// What a single ReadFile or WriteFile call can move.
constexpr std::size_t kMaxIo = std::numeric_limits<DWORD>::max();

DWORD IoSize(std::size_t n) { return static_cast<DWORD>(n < kMaxIo ? n : kMaxIo); }

// One write for any text below 4 GiB; larger ones go in as few as can be.
bool WriteWhole(HANDLE h, const char* p, std::size_t n) {
  while (n > 0) {
    DWORD written = 0;
    if (!::WriteFile(h, p, IoSize(n), &written, nullptr) || written == 0) return false;
    p += written;
    n -= written;
  }
  return true;
}

// The new file sits beside the document: its name is the document's path
// with a suffix, so no path has to be taken apart (a Shift-JIS trail byte
// may be 0x5C).
std::string TempPathFor(const std::string& path, unsigned attempt) {
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".~linkfix-%lx-%x.tmp", static_cast<unsigned long>(::GetCurrentProcessId()),
                attempt);
  return path + suffix;
}

}  // namespace

namespace {

class TWin32DocumentFile : public TDocumentFile {
 public:
  TWin32DocumentFile(std::unique_ptr<char[]> data, std::size_t size) : data_(std::move(data)), size_(size) {}
  std::string_view Bytes() const override { return {data_.get(), size_}; }
  void CheckBytes() const override {}

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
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
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
      static_cast<unsigned long long>(size.QuadPart) >= std::numeric_limits<std::size_t>::max())
    throw EFOpenError(path);

  // One read of the size the file has; a file that shrank meanwhile gives
  // what was read, never bytes that were not.
  std::size_t want = static_cast<std::size_t>(size.QuadPart);
  std::unique_ptr<char[]> data(new char[want + 1]);
  std::size_t got = 0;
  while (got < want) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), data.get() + got, IoSize(want - got), &n, nullptr)) throw EFOpenError(path);
    if (n == 0) break;
    got += n;
  }
  return std::make_unique<TWin32DocumentFile>(std::move(data), got);
}

void WriteDocumentFile(const std::string& path, const TDocumentFile* /*opened*/,
                       const std::function<void(TByteSink&)>& produce) {
  // A folder, a read-only file, or a file another program holds open (in
  // any way) cannot be replaced. The probe opens as the save itself would:
  // read and write access, no sharing.
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists) {
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) throw EFCreateError(path);
    THandle probe(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe.valid()) throw EFCreateError(path);
  }

  // The whole text, built before anything is created.
  TCountSink count;
  produce(count);
  std::unique_ptr<char[]> text(new char[count.total + 1]);
  TBufferSink buffer(text.get(), count.total);
  produce(buffer);

  // The new file keeps the document's attributes (hidden, archive...).
  DWORD new_attributes = exists ? (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                                 FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED))
                                : 0;
  if (new_attributes == 0) new_attributes = FILE_ATTRIBUTE_NORMAL;

  std::string temp;
  HANDLE created = INVALID_HANDLE_VALUE;
  for (unsigned attempt = 0; attempt < 100 && created == INVALID_HANDLE_VALUE; ++attempt) {
    temp = TempPathFor(path, attempt);
    created = ::CreateFileA(temp.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, new_attributes,
                            nullptr);
    if (created == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  THandle out(created);
  if (!out.valid()) throw EFCreateError(path);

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

  if (!WriteWhole(out.get(), text.get(), buffer.used)) throw EWriteError();
  if (!::FlushFileBuffers(out.get())) throw EWriteError();
  if (!out.Close()) throw EWriteError();

  if (!::MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw EFCreateError(path);
  guard.armed = false;
}

}  // namespace linkfix
