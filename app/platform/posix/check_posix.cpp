#include "app/platform/posix/check_posix.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

#include "ini/file_io.h"
#include "ini/ini_document.h"

namespace linkfix {
namespace {

// Below this size the heap copy is the faster road (measured with
// scripts/bench.sh: a thousand documents of 150 bytes).
constexpr std::size_t kSmall = std::size_t{1} << 20;

// A memory file and a read-only view of its bytes, both let go at the end.
class TMemoryFile {
 public:
  TMemoryFile() : fd_(::memfd_create("linkfix-check", MFD_CLOEXEC)) {}
  ~TMemoryFile() {
    if (view_ != nullptr) ::munmap(view_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  TMemoryFile(const TMemoryFile&) = delete;
  TMemoryFile& operator=(const TMemoryFile&) = delete;

  bool Open() const { return fd_ >= 0; }
  // Copies the bytes in; false where the memory file cannot hold them.
  bool Fill(std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    size_ = bytes.size();
    if (size_ == 0) return true;
    void* view = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (view == MAP_FAILED) return false;
    view_ = view;
    return true;
  }
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  std::string_view Bytes() const { return {static_cast<const char*>(view_), size_}; }

 private:
  int fd_;
  void* view_ = nullptr;
  std::size_t size_ = 0;
};

// Maps the whole view in one call rather than a page fault at a time as
// the copy reads it (a fault costs much on a virtual machine). Advice only:
// a kernel without it copies all the same.
void PopulateForReading(std::string_view bytes) {
#ifndef MADV_POPULATE_READ
  constexpr int MADV_POPULATE_READ = 22;  // Linux 5.14
#endif
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data()) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size();
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
}

}  // namespace

std::optional<TLinkCheck> CheckLinksThroughMemoryFile(const std::string& path, const TCodePage& code_page) {
  if (path.empty()) return std::nullopt;
  std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
  if (!file) return std::nullopt;
  // A small document is copied into the heap: the memory file's calls
  // cost more than its page faults save. So is any document where no
  // memory file can be made (an old kernel).
  if (file->Bytes().size() < kSmall) return CheckHeapCopy(std::move(file), path, code_page);
  TMemoryFile copy;
  if (!copy.Open()) return CheckHeapCopy(std::move(file), path, code_page);
  PopulateForReading(file->Bytes());
  const bool filled = copy.Fill(file->Bytes());
  // A file cut short while it was copied fails the copy too: that is the
  // change report, not a lack of memory.
  file->CheckBytes();
  if (!filled) throw std::bad_alloc();
  // The copy is the read: the document is let go before the repair runs.
  file.reset();
  TIniDocumentPtr doc;
  try {
    doc = LoadDocument(copy.Path(), code_page);
  } catch (const EFormatError&) {
    throw EFormatError(path);
  } catch (const EFOpenError&) {
    throw EFOpenError(path);
  }
  return CheckDocument(*doc, copy.Bytes());
}

}  // namespace linkfix
