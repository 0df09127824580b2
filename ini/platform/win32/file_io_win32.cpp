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
// Save: the road, its steps and every failure's next step are the shared
// sequence's (RunSave, ini/save_steps.h, over the policy of
// ini/save_policy.h); this file gathers the facts and holds the primitives
// (TWin32SaveFiles). Before the policy is asked, the name must hold a file
// that may be written, or nothing:
//
//   situation at the save                              end
//   -------------------------------------------------  -----------------------
//   a folder or a read-only file at the name           EFCreateError
//   the name cannot be looked at (not "not found")     EFCreateError
//   loaded, and now gone or not the file that was      EFChangedError
//     read (identity, size or write time differ)
//
// The facts Windows gathers: nothing at the name at the load (a file that
// another program made there since is not replaced: EFChangedError); the
// mark of an interrupted save on the document (ini/save_mark.h; the load
// has refused such a document already); several hard links; the folder
// refuses the new file (learnt by trying to make it); what the document
// has cannot be given to the new file, and the system refused the rename
// (both learnt by trying).
//
// The new file has a name of the program's own beside the document
// (".NAME.linkfix-new-VOLUME-FILE-SERIAL": the document's name and
// identity); it takes the text through a 1 MiB buffer and is flushed before
// it is put in the document's place. It is marked for removal
// (FILE_DISPOSITION_INFO) and kept open from its creation until it takes
// that place by one rename through its own handle, over the document: at
// no moment is the document's name empty, and nothing else is made beside
// it. A run ended from outside meanwhile (End task, a log-off) leaves no
// such file; one that the system going down left (a crash of the system, a
// power cut) is removed by the next save of that document, which opens it
// exclusively first (a running save holds its own open). Before the
// rename, the new file is given what the document has: its attributes (at
// the creation), its creation time, its access list and its named
// streams; a document whose owner is not ours, or whose access list or
// streams cannot be given, is written in place. A symbolic link stays a
// link: the file it leads to is the one replaced.
//
// In place, the text is made whole in memory; a copy of the old bytes (the
// journal, ".NAME.linkfix-old-VOLUME-FILE-NONCE") is written and flushed
// beside the document, or in the user's own folder, under its partial name
// (".NAME.linkfix-part-...", marked for removal until the rename by its
// handle gives it its own, like the new file); then the mark, which
// names the journal, goes over the document's head, and only then are old
// bytes overwritten; the new text's head comes over the mark last, and the
// journal goes after it. A later run that finds the mark, by whatever name
// of the document, finds the journal through it (or by the nonce beside
// the name it came by and in the user's own folder) and puts the old bytes
// back where the document is provably what the cut save left
// (OpenInterruptedSave). Our own handle is given up just before the
// document is touched: a handle without delete sharing keeps a file from
// being replaced.
#include "ini/platform/win32/windows_api.h"

#include <aclapi.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <ntsecapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ini/errors.h"
#include "ini/file_io.h"
#include "ini/platform/win32/file_calls_win32.h"
#include "ini/platform/win32/memory_win32.h"
#include "ini/save_mark.h"
#include "ini/save_policy.h"
#include "ini/save_steps.h"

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
std::wstring LongPathW(const std::wstring& wide);

std::wstring LongPath(const std::string& path) {
  if (path.empty() || path.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  const int n = static_cast<int>(path.size());
  int wide_n = ::MultiByteToWideChar(CP_ACP, 0, path.data(), n, nullptr, 0);
  if (wide_n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(wide_n), L'\0');
  if (::MultiByteToWideChar(CP_ACP, 0, path.data(), n, wide.data(), wide_n) != wide_n) return {};
  return LongPathW(wide);
}

// The same for a path that is wide already.
std::wstring LongPathW(const std::wstring& wide) {
  if (wide.empty()) return {};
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
  return BusyForReading(error) || error == ERROR_ACCESS_DENIED;
}

template <class Busy, class Attempt>
bool WithRetries(Busy busy, Attempt attempt) {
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
        if (!WriteWhole(h_, data, size)) Fail();
        return;
      }
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
  }
  void Flush() {
    if (used_ > 0 && !WriteWhole(h_, buffer_.get(), used_)) Fail();
    used_ = 0;
  }
  // The system's error where a write of this sink failed; 0 otherwise.
  DWORD error() const { return error_; }

 private:
  [[noreturn]] void Fail() {
    error_ = ::GetLastError();
    throw EWriteError();
  }
  HANDLE h_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  DWORD error_ = 0;
};

// ---- The snapshot ----

// Whether n bytes at p hold a NUL. The C runtime's memchr (Wine's msvcrt)
// goes a byte at a time, which on a large file costs more than the read.
bool HasNul(const char* p, std::size_t n) {
  std::size_t at = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; n - at >= 64; at += 64) {
    const auto* v = reinterpret_cast<const __m128i*>(p + at);
    const __m128i least = _mm_min_epu8(_mm_min_epu8(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                       _mm_min_epu8(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(least, zero)) != 0) return true;
  }
#endif
  return std::memchr(p + at, '\0', n - at) != nullptr;
}

// The document's bytes in memory of this process: address space for the
// whole file is reserved at once and committed block by block as the read
// goes, so a large file that turns out to be no text costs only what was
// read of it. Each block's pages are brought in before its read.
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
      win32::MakePresent(base_ + size_, want);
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
      const bool nul = HasNul(base_ + size_, got);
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
  // The journal of the save whose mark carries `nonce`, beside the
  // document or in the user's own folder.
  std::string JournalOf(std::uint64_t nonce) const override;
  const std::string& path() const { return path_; }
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

// ---- The calls that change files, behind the tests' hook ----

win32::TFileCallHook& Hook() {
  static win32::TFileCallHook hook;
  return hook;
}

// False, with the hook's error left, where the hook makes the call fail.
bool HookLets(win32::TFileCall call, HANDLE file = INVALID_HANDLE_VALUE, const std::wstring& first = {},
              const std::wstring& second = {}, const std::wstring& third = {}, std::string_view bytes = {}) {
  if (!Hook()) return true;
  const DWORD error = Hook()(win32::TFileCallArgs{call, first, second, third, file, bytes});
  if (error == 0) return true;
  ::SetLastError(error);
  return false;
}

// A name as the user would type it: ANSI bytes, without the "\\?\" prefix.
std::string Shown(const std::wstring& path) {
  std::wstring plain = path;
  if (plain.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    plain = L"\\\\" + plain.substr(8);
  } else if (plain.rfind(L"\\\\?\\", 0) == 0) {
    plain = plain.substr(4);
  }
  if (plain.empty() || plain.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  const int wide_n = static_cast<int>(plain.size());
  const int n = ::WideCharToMultiByte(CP_ACP, 0, plain.data(), wide_n, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string ansi(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, plain.data(), wide_n, ansi.data(), n, nullptr, nullptr);
  return ansi;
}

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

// Marks an open file to be removed when its last handle closes, or takes
// the mark away. A run that ends in any way while the mark is on, killed
// included, leaves no such file.
bool SetDeletePending(HANDLE h, bool pending) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = pending ? TRUE : FALSE;
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

// Four hexadecimal digits a byte, lower case.
void AppendHex(std::wstring& out, std::uint64_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(L"0123456789abcdef"[(value >> shift) & 0xFu]);
}

// The start of every new file's name for the document named `name` with
// identity `state` (all zero for a document not there yet):
// ".NAME.linkfix-new-VOLUME-FILE-", the name cut to 60 UTF-16 units. A
// name no other program makes (GetTempFileNameW's are "PRE1234.TMP"), and
// one that says whose new text it holds; a random serial ends it.
std::wstring NewFileStem(const std::wstring& name, const TFileState& state) {
  std::wstring stem(1, L'.');
  std::size_t keep = std::min<std::size_t>(name.size(), 60);
  if (keep > 0 && keep < name.size() && name[keep - 1] >= 0xD800 && name[keep - 1] <= 0xDBFF) --keep;
  stem.append(name, 0, keep);
  stem += L".linkfix-new-";
  AppendHex(stem, state.volume, 8);
  stem.push_back(L'-');
  AppendHex(stem, state.index_high, 8);
  AppendHex(stem, state.index_low, 8);
  stem.push_back(L'-');
  return stem;
}
constexpr std::size_t kSerialDigits = 8;

// The file name at the end of a wide path.
std::wstring NameOf(const std::wstring& path) { return path.substr(path.find_last_of(L'\\') + 1); }

// Puts an open file at `to` by its handle: nothing else can take the file
// between its close and the rename. `replace`: over what is there, in one
// step (the name never empty). Where the file system takes no rename by
// handle, the file is closed and moved by its name.
bool RenameByHandle(THandle& file, const std::wstring& from, const std::wstring& to, bool replace) {
  if (!HookLets(replace ? win32::TFileCall::kRenameOver : win32::TFileCall::kMove, file.get(), from, to))
    return false;
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[bytes]());
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.get());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, to.data(), to.size() * sizeof(wchar_t));
  if (::SetFileInformationByHandle(file.get(), FileRenameInfo, info, static_cast<DWORD>(bytes))) return true;
  const DWORD error = ::GetLastError();
  if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION)
    return false;
  file.Close();
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0)) !=
         0;
}

// The new file: a name of the program's own beside its destination, which
// carries the document's name and identity. It is marked for removal
// (FILE_DISPOSITION_INFO) and kept open from its creation until it is put
// at the destination by its handle, so that a run ended meanwhile from
// outside (End task, a log-off) leaves no such file, and one that exists
// unopened is known to be left by a run that the system going down ended.
class TNewFile {
 public:
  TNewFile() = default;
  TNewFile(const TNewFile&) = delete;
  TNewFile& operator=(const TNewFile&) = delete;
  ~TNewFile() { Discard(); }
  // Still marked, closing removes it; where the mark could not be put back
  // after a refused rename, it is removed by its name.
  void Discard() {
    const bool unmarked = handle_.valid() && !pending_;
    handle_.Close();
    if (unmarked || orphaned_) ::DeleteFileW(temp_.c_str());
    pending_ = orphaned_ = false;
  }
  // In `folder`, for the document named `name` with identity `state`.
  // Returns false, with the error left, when no new file can be made.
  bool Create(const std::wstring& folder, const std::wstring& name, const TFileState& state, DWORD attributes,
              DWORD access = 0) {
    const std::wstring stem = folder + NewFileStem(name, state);
    unsigned serial = static_cast<unsigned>(::GetCurrentProcessId() * 2654435761u ^ ::GetTickCount());
    for (unsigned attempt = 0; attempt < 100; ++attempt, serial = serial * 1103515245u + 12345u) {
      temp_ = stem;
      AppendHex(temp_, serial, kSerialDigits);
      WithRetries(BusyForWriting, [&] {
        if (!HookLets(win32::TFileCall::kCreate, INVALID_HANDLE_VALUE, temp_)) return false;
        handle_.Reset(::CreateFileW(temp_.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | access, 0, nullptr,
                                    CREATE_NEW, attributes, nullptr));
        return handle_.valid();
      });
      if (handle_.valid()) {
        pending_ = SetDeletePending(handle_.get(), true);
        if (pending_) return true;
        // A file that cannot carry the mark could outlive the run: none.
        const DWORD error = ::GetLastError();
        handle_.Close();
        ::DeleteFileW(temp_.c_str());
        ::SetLastError(error);
        return false;
      }
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
  }
  bool valid() const { return handle_.valid(); }
  HANDLE get() const { return handle_.get(); }
  const std::wstring& temp() const { return temp_; }
  // Takes the removal mark away and puts the file at `to` by its handle,
  // over a file there where `replace`; then closes it. On failure, with the
  // error left, the file keeps its own name and its mark.
  bool PutAt(const std::wstring& to, bool replace) {
    if (!SetDeletePending(handle_.get(), false)) return false;
    pending_ = false;
    if (RenameByHandle(handle_, temp_, to, replace)) {
      handle_.Close();
      temp_.clear();
      return true;
    }
    const DWORD error = ::GetLastError();
    if (handle_.valid()) {
      pending_ = SetDeletePending(handle_.get(), true);
    } else {
      orphaned_ = true;
    }
    ::SetLastError(error);
    return false;
  }

 private:
  THandle handle_;
  std::wstring temp_;
  bool pending_ = false, orphaned_ = false;
};

// ---- The policy's terms ----

// What a failed call means for the save, free of Windows's numbers.
TSaveFault FaultOf(DWORD error) {
  switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return TSaveFault::kNoSpace;
    case ERROR_NOT_SAME_DEVICE: return TSaveFault::kCrossDevice;
    case ERROR_BUSY: return TSaveFault::kBusy;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return TSaveFault::kSharingViolation;
    // A name the system still finds too long, or a folder that went away,
    // refuses the new file as a folder without write access does.
    case ERROR_ACCESS_DENIED:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_NAME: return TSaveFault::kAccessRefused;
    case ERROR_WRITE_PROTECT: return TSaveFault::kReadOnly;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return TSaveFault::kNotSupported;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return TSaveFault::kExists;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return TSaveFault::kNotFound;
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
    case ERROR_GEN_FAILURE: return TSaveFault::kIoError;
    default: return TSaveFault::kOther;
  }
}

// The same for a new file beside a document that is there: a name the
// system still finds too long may come back as "path not found".
TSaveFault FaultOfNewFileBeside(DWORD error) {
  return error == ERROR_PATH_NOT_FOUND ? TSaveFault::kAccessRefused : FaultOf(error);
}

// ---- The journal of a write in place ----

// The user's own folder for journals that the document's folder does not
// take: linkfix in the user's local application data (in the user's
// temporary folder where that is not set); both are the user's own on
// Windows. `make`: made where it is missing, for a journal to go there (a
// look for one makes nothing). Empty where there is none.
std::wstring PrivateFolder(bool make) {
  std::wstring base(32768, L'\0');
  DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", base.data(), static_cast<DWORD>(base.size()));
  if (n == 0 || n >= base.size()) n = ::GetTempPathW(static_cast<DWORD>(base.size()), base.data());
  if (n == 0 || n >= base.size()) return {};
  base.resize(n);
  base = LongPathW(base);
  if (base.empty()) return {};
  if (base.back() != L'\\') base.push_back(L'\\');
  const std::wstring folder = base + L"linkfix";
  if (make && !::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return {};
  return folder + L"\\";
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty() || wide.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  const int wide_n = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_n, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string utf8(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_n, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

std::wstring FromUtf8(const std::string& utf8) {
  if (utf8.empty() || utf8.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  const int n8 = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n8, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n8, wide.data(), n);
  return wide;
}

// The journal's name for this file: the shared form, from the document's
// name (in UTF-8, which holds any Windows name), its identity (volume
// serial number and file index) and the save's nonce, so that a later run
// finds it by any name of the file, and only for the save whose mark
// carries that nonce.
TFileIdentity IdentityOf(const TFileState& state) {
  TFileIdentity id;
  id.volume = state.volume;
  id.file_low = (static_cast<std::uint64_t>(state.index_high) << 32) | state.index_low;
  return id;
}

std::wstring JournalNameOf(const std::wstring& target, const TFileState& state, std::uint64_t nonce) {
  return FromUtf8(JournalName(Utf8(NameOf(target)), IdentityOf(state), nonce));
}

// A fresh number for each save into a document itself: the journal's name
// and the mark end with it. From the system's random source; where that
// fails, from the clock and the process, which still differ from save to
// save.
std::uint64_t FreshNonce() {
  std::uint64_t nonce = 0;
  if (::RtlGenRandom(&nonce, sizeof nonce)) return nonce;
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  nonce = static_cast<std::uint64_t>(counter.QuadPart) ^ (std::uint64_t{::GetCurrentProcessId()} << 40) ^
          ::GetTickCount64();
  // SplitMix64's finish: every input bit moves every output bit.
  nonce = (nonce ^ (nonce >> 30)) * 0xbf58476d1ce4e5b9u;
  nonce = (nonce ^ (nonce >> 27)) * 0x94d049bb133111ebu;
  return nonce ^ (nonce >> 31);
}

// The places a journal may go, in order: beside the document, and the
// user's own folder (empty where there is none; `make`: made for a journal
// to go there).
std::wstring JournalPlace(const std::wstring& target, int which, bool make) {
  return which == 0 ? FolderOf(target) : PrivateFolder(make);
}
constexpr int kJournalPlaces = 2;

// A regular file of this volume, no link or folder, read whole; false where
// it is not one or cannot be read.
bool ReadJournal(const std::wstring& path, std::string& bytes) {
  THandle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!h.valid() || !::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return false;
  const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size >= std::numeric_limits<std::size_t>::max() / 2) return false;
  bytes.assign(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), bytes.data() + got, IoSize(bytes.size() - got), &n, nullptr) || n == 0) return false;
    got += n;
  }
  return true;
}

// The journal of the save whose mark carries `nonce` into this very file
// (its identity and the nonce end the journal's name): where the mark's
// head names it (`named`, the ANSI path, reached by whatever name of the
// document the save came through), else beside the document or in the
// user's own folder. Empty where none is there. (Only the mark's head
// leads to a journal beside another name of a hard-linked document: Wine
// has no FindFirstFileNameW to learn the other names.)
std::wstring FindJournalOf(const std::wstring& target, const TFileState& state, std::uint64_t nonce,
                           const std::string& named = {}) {
  const TFileIdentity id = IdentityOf(state);
  if (named.find('\\') != std::string::npos) {
    const std::wstring wide = LongPath(named);
    if (!wide.empty() && IsJournalOf(Utf8(NameOf(wide)), id, nonce) && LookAt(wide) == TLook::kFile) return wide;
  }
  const std::wstring ending = JournalNameOf(L"", state, nonce).substr(1);
  for (int which = 0; which < kJournalPlaces; ++which) {
    const std::wstring folder = JournalPlace(target, which, false);
    if (folder.empty()) continue;
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileW((folder + L".*" + ending).c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) continue;
    std::wstring name;
    do {
      if (IsJournalOf(Utf8(found.cFileName), id, nonce) &&
          !(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        name = found.cFileName;
    } while (name.empty() && ::FindNextFileW(find, &found));
    ::FindClose(find);
    if (!name.empty()) return folder + name;
  }
  return {};
}

std::string TWin32DocumentFile::JournalOf(std::uint64_t nonce) const {
  return Shown(FindJournalOf(ResolveTarget(long_path_), state_, nonce));
}

// ---- The primitives of a write into the document itself ----

// Writes `bytes` at `at` into the document, behind the hook as `call`.
bool WriteAt(HANDLE doc, win32::TFileCall call, std::uint64_t at, std::string_view bytes) {
  return Seek(doc, at) && HookLets(call, doc, {}, {}, {}, bytes) && WriteWhole(doc, bytes.data(), bytes.size());
}

// Cuts (or grows) the document to `size` bytes. Where it has that size
// already, nothing is cut: a device that refuses every cut then still gets
// its old bytes back.
bool CutAt(HANDLE doc, std::uint64_t size) {
  LARGE_INTEGER now{};
  if (::GetFileSizeEx(doc, &now) && static_cast<std::uint64_t>(now.QuadPart) == size) return true;
  return Seek(doc, size) && HookLets(win32::TFileCall::kCutDocument, doc) && ::SetEndOfFile(doc) != 0;
}

bool FlushDocument(HANDLE doc) {
  return HookLets(win32::TFileCall::kFlushDocument, doc) && ::FlushFileBuffers(doc) != 0;
}

// Carries out the moves of ini/save_mark.h on the document: the mark, the
// new text's bytes, the old ones, cuts and flushes, in their order.
// Returns 0, or the error of the move that failed.
DWORD Make(HANDLE doc, const std::vector<TMarkMove>& moves, std::string_view mark, std::string_view text,
           std::string_view old) {
  for (const TMarkMove& move : moves) {
    const auto at = static_cast<std::size_t>(move.begin), n = static_cast<std::size_t>(move.end - move.begin);
    bool done = true;
    switch (move.kind) {
      case TMarkMove::kWriteMark: done = WriteAt(doc, win32::TFileCall::kWriteMark, 0, mark); break;
      case TMarkMove::kWriteNew: done = WriteAt(doc, win32::TFileCall::kWriteDocument, at, text.substr(at, n)); break;
      case TMarkMove::kWriteOld: done = WriteAt(doc, win32::TFileCall::kPutBack, at, old.substr(at, n)); break;
      case TMarkMove::kCut: done = CutAt(doc, move.begin); break;
      case TMarkMove::kFlush: done = FlushDocument(doc); break;
    }
    if (!done) {
      const DWORD error = ::GetLastError();
      return error != 0 ? error : ERROR_IO_DEVICE;
    }
  }
  return 0;
}

// Whether overwriting this file takes new blocks, so that only free space
// for the whole new text proves room: ReFS, and a compressed or sparse file
// on NTFS.
bool OverwriteTakesNewBlocks(HANDLE doc) {
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(doc, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_SPARSE_FILE)))
    return true;
  wchar_t name[MAX_PATH + 1] = {};
  return ::GetVolumeInformationByHandleW(doc, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1) &&
         std::wstring(name) == L"ReFS";
}

std::uint64_t FreeBytes(const std::wstring& target) {
  ULARGE_INTEGER free{};
  return ::GetDiskFreeSpaceExW(FolderOf(target).c_str(), &free, nullptr, nullptr) ? free.QuadPart : 0;
}

// While the rename over the document meets another program's handle: tried
// again. The rename is one step, so a failed one has moved nothing.
bool BusyForRename(DWORD error) { return BusyForReading(error) || error == ERROR_ACCESS_DENIED; }

// A file's security descriptor (owner and access list), for as long as it
// lives; none where the file system keeps none.
class TSecurity {
 public:
  explicit TSecurity(HANDLE h) {
    error_ = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner_,
                               nullptr, &dacl_, nullptr, &descriptor_);
  }
  ~TSecurity() {
    if (descriptor_) ::LocalFree(descriptor_);
  }
  TSecurity(const TSecurity&) = delete;
  TSecurity& operator=(const TSecurity&) = delete;
  bool known() const { return error_ == ERROR_SUCCESS && descriptor_; }
  DWORD error() const { return error_; }
  PSID owner() const { return owner_; }
  PACL dacl() const { return dacl_; }
  bool Protected() const {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    return ::GetSecurityDescriptorControl(descriptor_, &control, &revision) && (control & SE_DACL_PROTECTED);
  }
  // The same access list, entry for entry.
  bool SameDaclAs(const TSecurity& o) const {
    if (!dacl_ || !o.dacl_) return !dacl_ && !o.dacl_;
    return dacl_->AclSize == o.dacl_->AclSize && std::memcmp(dacl_, o.dacl_, dacl_->AclSize) == 0 &&
           Protected() == o.Protected();
  }

 private:
  DWORD error_ = ERROR_SUCCESS;
  PSID owner_ = nullptr;
  PACL dacl_ = nullptr;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// No such thing here: the file system has no streams or no security.
bool NoneHere(DWORD error) {
  return error == ERROR_HANDLE_EOF || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER ||
         error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Copies one named stream of the document (":NAME:$DATA") to the new file.
bool CopyStream(const std::wstring& target, const std::wstring& temp, const std::wstring& stream) {
  THandle from(::CreateFileW((target + stream).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!from.valid()) return false;
  THandle to(::CreateFileW((temp + stream).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr));
  if (!to.valid()) return false;
  std::unique_ptr<char[]> buffer(new char[1 << 16]);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(from.get(), buffer.get(), 1 << 16, &n, nullptr)) return false;
    if (n == 0) break;
    if (!WriteWhole(to.get(), buffer.get(), n)) return false;
  }
  return ::FlushFileBuffers(to.get()) != 0;
}

// Step kGiveAttributes: what the document has that a new file does not get
// by itself, given to the new file before it takes the document's name:
// its creation time, its access list, its named streams (its attributes
// came with the new file's creation). An owner other than ours cannot be
// given. Returns false, with the error left, where something cannot be
// given: a replacement would lose it.
bool GiveWhatItHas(const std::wstring& target, HANDLE doc, const TNewFile& out) {
  if (!HookLets(win32::TFileCall::kGiveAttributes, out.get(), target)) return false;
  FILETIME created{};
  if (!::GetFileTime(doc, &created, nullptr, nullptr) || !::SetFileTime(out.get(), &created, nullptr, nullptr))
    return false;
  const TSecurity had(doc), got(out.get());
  if (had.known() && got.known()) {
    if (!::EqualSid(had.owner(), got.owner())) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    if (!had.SameDaclAs(got)) {
      const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | (had.Protected() ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                                      : UNPROTECTED_DACL_SECURITY_INFORMATION);
      const DWORD error = ::SetSecurityInfo(out.get(), SE_FILE_OBJECT, what, nullptr, nullptr, had.dacl(), nullptr);
      if (error != ERROR_SUCCESS) {
        ::SetLastError(error);
        return false;
      }
    }
  } else if (!had.known() && !NoneHere(had.error())) {
    ::SetLastError(had.error());
    return false;
  }
  WIN32_FIND_STREAM_DATA stream;
  HANDLE find = ::FindFirstStreamW(target.c_str(), FindStreamInfoStandard, &stream, 0);
  if (find == INVALID_HANDLE_VALUE) return NoneHere(::GetLastError());
  bool ok = true;
  do {
    const std::wstring name = stream.cStreamName;
    if (name != L"::$DATA") ok = CopyStream(target, out.temp(), name);
  } while (ok && ::FindNextStreamW(find, &stream));
  const DWORD error = ::GetLastError();
  ::FindClose(find);
  if (ok && error == ERROR_HANDLE_EOF) return true;
  if (ok) ::SetLastError(error);
  return false;
}

// The names of new files that runs on this document left when the system
// went down under them (a crash of the system while the removal mark was
// on: the mark does not outlive the system), or when they ended in the
// moment between the mark's removal and the rename. Such a file has this
// document's name and identity in the program's own form, and no process
// has it open: a running save keeps its new file open until the file
// takes its place. Nothing else is removed.
void RemoveStaleNewFiles(const std::wstring& folder, const std::wstring& name, const TFileState& state) {
  if (folder.empty()) return;
  const std::wstring stem = NewFileStem(name, state);
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW((folder + stem + L"*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring file = found.cFileName;
    bool ours = file.size() == stem.size() + kSerialDigits && file.compare(0, stem.size(), stem) == 0 &&
                !(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    for (std::size_t i = stem.size(); ours && i < file.size(); ++i)
      ours = (file[i] >= L'0' && file[i] <= L'9') || (file[i] >= L'a' && file[i] <= L'f');
    if (!ours) continue;
    // Open with no sharing at all: only a file no one holds opens so, and
    // it is removed through that very handle.
    THandle stale(::CreateFileW((folder + file).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (stale.valid() && HookLets(win32::TFileCall::kRemoveStale, stale.get(), folder + file))
      SetDeletePending(stale.get(), true);
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
}

// Removes the files in `folder` matching `pattern` whose name `wanted`
// accepts, each opened exclusively with `access` (so that no process holds
// it: the proof that no run is writing it) and removed through that handle
// where `proven` holds of it. Folders and reparse points are passed over.
template <typename Wanted, typename Proven>
void RemoveJournalFilesIn(const std::wstring& folder, const wchar_t* pattern, Wanted&& wanted, DWORD access,
                          Proven&& proven) {
  if (folder.empty()) return;
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW((folder + pattern).c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring file = found.cFileName;
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) || !wanted(Utf8(file)))
      continue;
    THandle stale(::CreateFileW((folder + file).c_str(), access, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (stale.valid() && proven(stale.get()) && HookLets(win32::TFileCall::kRemoveStale, stale.get(), folder + file))
      SetDeletePending(stale.get(), true);
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
}

// Removes the partial copies of journals of this document (a run that the
// system going down ended while it wrote one: the removal mark does not
// outlive the system) in `folder`: files of the document's identity under
// the partial name that no process holds open, removed through the
// exclusive handle that proves it.
void RemovePartialJournalsIn(const std::wstring& folder, const TFileIdentity& id) {
  RemoveJournalFilesIn(
      folder, L".*.linkfix-part-*", [&](std::string_view name) { return IsPartialJournalOf(name, id); }, DELETE,
      [](HANDLE) { return true; });
}

// Whether the open file holds exactly `bytes`, read piece by piece so that
// a large one takes no memory of its size.
bool Holds(HANDLE file, std::string_view bytes) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size) || static_cast<unsigned long long>(size.QuadPart) != bytes.size()) return false;
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  const std::unique_ptr<char[]> piece(new char[kPiece]);
  for (std::size_t at = 0; at < bytes.size();) {
    DWORD n = 0;
    if (!::ReadFile(file, piece.get(), IoSize(std::min(kPiece, bytes.size() - at)), &n, nullptr) || n == 0 ||
        std::memcmp(piece.get(), bytes.data() + at, n) != 0)
      return false;
    at += n;
  }
  return true;
}

// Removes the journals of this very document in `folder` (of any save)
// that hold exactly `bytes`, the document's own: a save cut before its
// mark went on left such a one, and the document holds all it holds. Each
// is opened exclusively (no one holds it) and removed through that handle.
void RemoveJournalsHoldingIn(const std::wstring& folder, const TFileIdentity& id, std::string_view bytes) {
  RemoveJournalFilesIn(
      folder, L".*.linkfix-old-*", [&](std::string_view name) { return IsSomeJournalOf(name, id); },
      GENERIC_READ | DELETE, [&](HANDLE journal) { return Holds(journal, bytes); });
}

// The primitives of the shared save (ini/save_steps.h) on Windows. The new
// file and the partial journal are marked for removal from their creation
// until the rename by their own handle gives them their names, so they
// stay open until then (Flush does not close them): a run ended meanwhile
// leaves neither. The document is opened for writing only where the
// sequence first checks it for a write in place (CheckUnchanged): our own
// handle from the load lets no writer in, and an open document cannot be
// replaced.
class TWin32SaveFiles : public TSaveFiles {
 public:
  TWin32SaveFiles(std::string path, std::wstring target, const TWin32DocumentFile* opened, const TFileState& seen,
                  DWORD attributes)
      : path_(std::move(path)), target_(std::move(target)), opened_(opened), seen_(seen), attributes_(attributes),
        buffer_(new char[kBuffer]) {}

  void CheckUnchanged() override {
    if (opened_) opened_->Release();
    if (doc_.valid()) return;
    THandle doc;
    WithRetries(BusyForWriting, [&] {
      doc.Reset(::CreateFileW(target_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
      return doc.valid();
    });
    // A program that holds the document open in any way makes the save
    // fail (after the retries); the exclusive open is also the last look
    // at whether it is still the file that was read.
    if (!doc.valid()) throw EFCreateError(path_);
    TFileState now;
    if (!StateOf(doc.get(), now) || !now.SameFileAs(seen_)) throw EFChangedError(path_);
    // Before a rename the document must be free: the look is let go. A
    // write in place keeps it.
    if (!out_.valid()) doc_.Reset(doc.Release());
  }
  TFileResult AllowsSize(std::uint64_t) override { return TFileResult::Done(); }

  TFileResult CreateBeside() override {
    // The new file starts with the document's attributes (hidden,
    // archive...) so that the rename keeps them; WRITE_DAC: the document's
    // access list is given to it.
    const DWORD keep = attributes_ & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (out_.Create(FolderOf(target_), NameOf(target_), seen_, keep ? keep : FILE_ATTRIBUTE_NORMAL,
                    WRITE_DAC | READ_CONTROL)) {
      used_ = 0;
      return TFileResult::Done();
    }
    const DWORD error = ::GetLastError();
    return Failed(opened_ ? FaultOfNewFileBeside(error) : FaultOf(error));
  }
  TFileResult GiveWhatItHas(bool again) override {
    if (again) return TFileResult::Done();  // writing takes nothing away here
    // Read through a handle that conflicts with no one's sharing.
    THandle doc(::CreateFileW(target_.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (doc.valid() && linkfix::GiveWhatItHas(target_, doc.get(), out_)) return TFileResult::Done();
    return Failed(FaultOf(::GetLastError()));
  }

  int JournalPlaces() override { return kJournalPlaces; }
  std::string JournalPlaceName(int place) override { return Shown(JournalPlace(target_, place, false)); }
  TFileResult CreateJournal(int place, const std::string& partial, const std::string& name) override {
    DropJournal();
    const std::wstring folder = JournalPlace(target_, place, true);
    if (folder.empty()) return TFileResult::Failed(TSaveFault::kNotFound, 0);
    journal_fresh_ = folder + FromUtf8(partial);
    journal_name_ = folder + FromUtf8(name);
    bool made = WithRetries(BusyForWriting, [&] {
      if (!HookLets(win32::TFileCall::kCreate, INVALID_HANDLE_VALUE, journal_fresh_)) return false;
      journal_.Reset(::CreateFileW(journal_fresh_.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
      return journal_.valid();
    });
    // A copy that cannot carry the removal mark could outlive the run: none.
    if (made && !SetDeletePending(journal_.get(), true)) {
      const DWORD error = ::GetLastError();
      journal_.Close();
      ::DeleteFileW(journal_fresh_.c_str());
      ::SetLastError(error);
      made = false;
    }
    if (made) return TFileResult::Done();
    const TFileResult failed = Failed(FaultOfNewFileBeside(::GetLastError()));
    journal_fresh_.clear();
    return failed;
  }
  std::string JournalPath() override { return journal_at_name_ ? Shown(journal_name_) : std::string(); }
  void RemovePartialJournals() override {
    for (int place = 0; place < kJournalPlaces; ++place)
      RemovePartialJournalsIn(JournalPlace(target_, place, false), IdentityOf(seen_));
  }
  void RemoveJournalsHolding(std::string_view bytes) override {
    for (int place = 0; place < kJournalPlaces; ++place)
      RemoveJournalsHoldingIn(JournalPlace(target_, place, false), IdentityOf(seen_), bytes);
  }

  TFileResult Write(TFileRole role, const char* data, std::size_t size) override {
    if (role == TFileRole::kJournal) {
      if (!HookLets(win32::TFileCall::kWriteCopy, journal_.get(), journal_fresh_, journal_name_) ||
          !WriteWhole(journal_.get(), data, size))
        return Failed(FaultOf(::GetLastError()));
      return TFileResult::Done();
    }
    // The text through one reused buffer: a document of any size costs
    // 1 MiB here, and most writes are whole buffers.
    if (size >= kBuffer - used_) {
      if (TFileResult flushed = WriteBuffer(); !flushed) return flushed;
      if (size >= kBuffer) {
        if (!WriteWhole(out_.get(), data, size)) return Failed(FaultOf(::GetLastError()));
        return TFileResult::Done();
      }
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
    return TFileResult::Done();
  }
  TFileResult WriteAt(std::uint64_t offset, const char* data, std::size_t size) override {
    const std::string_view bytes(data, size), old = opened_ ? opened_->Bytes() : std::string_view();
    // What the tests' hook is told: the old bytes put back, the mark, or
    // new bytes.
    win32::TFileCall call = win32::TFileCall::kWriteDocument;
    if (!old.empty() && data >= old.data() && data < old.data() + old.size())
      call = win32::TFileCall::kPutBack;
    else if (offset == 0 && size == kSaveMarkSize && ReadSaveMark(bytes))
      call = win32::TFileCall::kWriteMark;
    if (!linkfix::WriteAt(doc_.get(), call, offset, bytes)) return Failed(FaultOf(::GetLastError()));
    return TFileResult::Done();
  }
  TFileResult Cut(std::uint64_t size) override {
    if (!CutAt(doc_.get(), size)) return Failed(FaultOf(::GetLastError()));
    return TFileResult::Done();
  }
  TFileResult Flush(TFileRole role) override {
    bool done = true;
    switch (role) {
      case TFileRole::kNew:
        if (TFileResult written = WriteBuffer(); !written) return written;
        done = ::FlushFileBuffers(out_.get()) != 0;
        break;
      case TFileRole::kJournal:
        done = ::FlushFileBuffers(journal_.get()) != 0;
        break;
      case TFileRole::kDocument:
        done = FlushDocument(doc_.get());
        break;
    }
    if (!done) return Failed(FaultOf(::GetLastError()));
    return TFileResult::Done();
  }
  // NTFS keeps a rename in its own log: no folder is flushed.
  TFileResult FlushFolder(TFileRole) override { return TFileResult::Done(); }
  TFileResult Rename(TFileRole role, bool replace) override {
    if (role == TFileRole::kJournal) {
      THandle& file = journal_;
      // The removal mark comes off just before the rename by the handle:
      // from now on a file at the journal's name is whole.
      if (!SetDeletePending(file.get(), false) ||
          !RenameByHandle(file, journal_fresh_, journal_name_, false)) {
        const TFileResult failed = Failed(FaultOf(::GetLastError()));
        if (file.valid()) SetDeletePending(file.get(), true);
        return failed;
      }
      file.Close();
      journal_at_name_ = true;
      return TFileResult::Done();
    }
    // kRename: one rename over the document; at no moment is its name
    // empty, and a failed rename has moved nothing. kRenameNew: only while
    // nothing is at the name; something there now was made by another
    // program since the load found nothing.
    if (WithRetries(replace ? BusyForRename : BusyForReading, [&] { return out_.PutAt(target_, replace); }))
      return TFileResult::Done();
    return Failed(FaultOf(::GetLastError()));
  }
  TFileResult Remove(TFileRole role) override {
    if (role == TFileRole::kNew) {
      out_.Discard();
      return TFileResult::Done();
    }
    if (!journal_at_name_) {
      DropJournal();
      return TFileResult::Done();
    }
    // The document is written and flushed, or its old bytes are back:
    // others may have it now.
    doc_.Close();
    if (!HookLets(win32::TFileCall::kRemoveJournal, INVALID_HANDLE_VALUE, journal_name_) ||
        !::DeleteFileW(journal_name_.c_str()))
      return Failed(FaultOf(::GetLastError()));
    journal_at_name_ = false;
    return TFileResult::Done();
  }

  // Windows reserves no room for an overwrite: where the overwrite takes
  // new blocks, the free space must hold the whole text; elsewhere the part
  // beyond the old end is written right after the mark, so that a full
  // disk fails before any other old byte is overwritten.
  TFileResult FileSystem(TFileSystemKind& kind, std::uint64_t& free_bytes) override {
    kind = OverwriteTakesNewBlocks(doc_.get()) ? TFileSystemKind::kCopyOnWrite : TFileSystemKind::kKeepsBlocks;
    free_bytes = FreeBytes(target_);
    return TFileResult::Done();
  }
  TFileResult Reserve(std::uint64_t) override { return TFileResult::Failed(TSaveFault::kNotSupported, 0); }
  int NumberOf(TSaveFault) override { return 0; }

  // No signals here: a run ended from outside leaves what the removal
  // marks and the mark on the document leave.
  void HoldSignals() override {}
  void LetSignalsThrough() override {}
  bool EndingSignalWaits() override { return false; }
  std::uint64_t Nonce() override { return FreshNonce(); }

 private:
  static constexpr std::size_t kBuffer = std::size_t{1} << 20;

  // The system's numbers mean nothing to the reports here (they read
  // errno's): none is given.
  static TFileResult Failed(TSaveFault fault) { return TFileResult::Failed(fault, 0); }

  TFileResult WriteBuffer() {
    const std::size_t used = used_;
    used_ = 0;
    if (used > 0 && !WriteWhole(out_.get(), buffer_.get(), used)) return Failed(FaultOf(::GetLastError()));
    return TFileResult::Done();
  }
  // The partial copy goes with its handle (its removal mark is on).
  void DropJournal() {
    journal_.Close();
    journal_fresh_.clear();
  }

  std::string path_;
  std::wstring target_;
  const TWin32DocumentFile* opened_;
  TFileState seen_;
  DWORD attributes_;
  TNewFile out_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  THandle journal_, doc_;
  std::wstring journal_fresh_, journal_name_;
  bool journal_at_name_ = false;
};

}  // namespace

void win32::SetFileCallHook(TFileCallHook hook) { Hook() = std::move(hook); }

void WriteDocumentFile(const std::string& path, const TDocumentFile* opened_file,
                       const std::function<void(TByteSink&)>& produce) {
  const auto* opened = dynamic_cast<const TWin32DocumentFile*>(opened_file);
  const std::wstring target = ResolveTarget(opened ? opened->long_path() : LongPath(path));
  if (target.empty()) throw EFCreateError(path);

  // A folder or a read-only file: neither goes away by waiting.
  DWORD attributes = 0;
  const TLook look = LookAt(target, &attributes);
  if (look == TLook::kCannotLook || look == TLook::kFolder) throw EFCreateError(path);
  // Where the load found nothing, the save creates: a file another program
  // made at the name since is not replaced (the create's rename refuses).
  TFileState seen;
  if (opened) {
    if (look == TLook::kFile && (attributes & FILE_ATTRIBUTE_READONLY)) throw EFCreateError(path);
    if (look != TLook::kFile) throw EFChangedError(path);
    if (!StateOf(target, seen)) throw EFCreateError(path);
    if (!seen.SameFileAs(opened->State())) throw EFChangedError(path);
  } else {
    attributes = 0;
  }
  RemoveStaleNewFiles(FolderOf(target), NameOf(target), seen);
  RemoveStaleNewFiles(PrivateFolder(false), NameOf(target), seen);

  TSaveJob job;
  job.path = path;
  job.name = Utf8(NameOf(target));
  job.identity = IdentityOf(seen);
  job.facts.nothing_there = opened == nullptr;
  if (opened) {
    job.old = opened->Bytes();
    // The mark decides (J5 of ini/save_policy.h): the load refused a marked
    // document already, and the file is unchanged since; a journal without
    // a mark on its document stops nothing.
    if (const std::optional<TSaveMark> mark = ReadSaveMark(job.old)) {
      job.facts.marked = true;
      job.marked_journal = mark->journal.empty() ? path : mark->journal;
    }
    job.facts.hard_links = seen.links > 1;
  }
  TWin32SaveFiles files(path, target, opened, seen, attributes);
  RunSave(files, std::move(job), produce);
}

namespace {

// A marked document and the journal of its save, for a rollback.
class TWin32InterruptedSave : public TInterruptedSave {
 public:
  TWin32InterruptedSave(std::unique_ptr<TDocumentFile> file, const TWin32DocumentFile& doc, std::wstring journal_path,
                        std::string journal, std::string mark)
      : file_(std::move(file)), doc_(doc), journal_path_(std::move(journal_path)), journal_(std::move(journal)),
        mark_(std::move(mark)), shown_(Shown(journal_path_)) {}

  std::string_view Document() const override { return doc_.Bytes(); }
  std::string_view Journal() const override { return journal_; }
  std::string_view Mark() const override { return mark_; }
  const std::string& JournalPath() const override { return shown_; }

  void PutBack() override {
    const std::string& path = doc_.path();
    // Our own handle lets no one write, ourselves included: it goes, and
    // the exclusive open checks that the file is still the one read.
    doc_.Release();
    THandle doc;
    WithRetries(BusyForWriting, [&] {
      doc.Reset(::CreateFileW(ResolveTarget(doc_.long_path()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      return doc.valid();
    });
    if (!doc.valid()) throw EFCreateError(path);
    TFileState now;
    if (!StateOf(doc.get(), now) || !now.SameFileAs(doc_.State())) throw EFChangedError(path);
    // The mark whole again first (the head may have been written in part),
    // then the old bytes behind it, the mark's bytes last.
    if (Make(doc.get(), PutBackMoves(journal_.size(), true), mark_, {}, journal_) != 0)
      throw EFDamagedError(shown_, path);
    doc.Close();
    // The document holds its old bytes and no mark: the journal stops
    // nothing now, so a failed removal is no failure of the run.
    if (HookLets(win32::TFileCall::kRemoveJournal, INVALID_HANDLE_VALUE, journal_path_))
      ::DeleteFileW(journal_path_.c_str());
  }

 private:
  std::unique_ptr<TDocumentFile> file_;  // the document as read
  const TWin32DocumentFile& doc_;
  std::wstring journal_path_;
  std::string journal_, mark_, shown_;
};

}  // namespace

std::unique_ptr<TInterruptedSave> OpenInterruptedSave(const std::string& path) {
  std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
  const auto* doc = dynamic_cast<const TWin32DocumentFile*>(file.get());
  if (doc == nullptr) return nullptr;
  const std::optional<TSaveMark> mark = ReadSaveMark(doc->Bytes());
  if (!mark || !mark->nonce) return nullptr;
  // The journal of this very save: the document's identity and the mark's
  // nonce in its name, where the mark names it or in one of the places.
  const std::wstring found = FindJournalOf(ResolveTarget(doc->long_path()), doc->State(), *mark->nonce, mark->journal);
  std::string journal;
  if (found.empty() || !ReadJournal(found, journal)) return nullptr;
  // The mark as the save wrote it: its head names the journal as it did,
  // or, where the head is gone, by the path it has here.
  std::string mark_bytes = MakeSaveMark(mark->journal.empty() ? Shown(found) : mark->journal, *mark->nonce);
  return std::make_unique<TWin32InterruptedSave>(std::move(file), *doc, found, std::move(journal),
                                                 std::move(mark_bytes));
}

}  // namespace linkfix
