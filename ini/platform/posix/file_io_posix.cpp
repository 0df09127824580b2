// The document file on POSIX systems.
//
// Sharing: POSIX opens know no share modes, so the load takes a shared and
// the save an exclusive advisory lock (flock) on the document, without
// waiting; a program holding the opposite lock makes the open fail as a
// sharing violation would.
//
// The save writes the new text to a fresh file in the document's folder,
// gives it the document's permission bits (and owner where the process may),
// flushes it, renames it over the document and flushes the folder, so the
// document is always either the old file or the new one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ini/errors.h"
#include "ini/file_io.h"

namespace linkfix {
namespace {

// Closes a descriptor when its scope ends.
class TFd {
 public:
  explicit TFd(int fd = -1) : fd_(fd) {}
  ~TFd() { Reset(); }
  TFd(TFd&& o) noexcept : fd_(o.Release()) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int get() const { return fd_; }
  int Release() { int fd = fd_; fd_ = -1; return fd; }
  void Reset(int fd) { Reset(); fd_ = fd; }
  void Reset() { if (fd_ >= 0) ::close(fd_); fd_ = -1; }
 private:
  int fd_;
};

// A large buffer is asked for in huge pages where the system allows it:
// faulting in a big document page by page costs more than parsing it.
std::unique_ptr<char[]> NewBuffer(std::size_t size) {
  std::unique_ptr<char[]> data(new char[size]);
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  auto begin = (reinterpret_cast<std::uintptr_t>(data.get()) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data.get()) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  return data;
}

// Writes all of it, retrying short writes; false on any failure.
bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    std::size_t chunk = n < (std::size_t{1} << 30) ? n : (std::size_t{1} << 30);
    ssize_t w = ::write(fd, p, chunk);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

class TFdSink : public TByteSink {
 public:
  explicit TFdSink(int fd) : fd_(fd) {}
  void Write(const char* data, std::size_t size) override {
    if (!WriteAll(fd_, data, size)) throw EWriteError();
  }
 private:
  int fd_;
};

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file the text must reach: a symbolic link is followed to its target,
// so the link itself stays. A dangling link is followed hop by hop to the
// name it points at, which the save then creates; renaming over the link
// itself would turn it into a plain file.
std::string ResolveTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string target(real);
    std::free(real);
    return target;
  }
  std::string target = path;
  for (int hop = 0; hop < 40 && ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hop) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(target.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) throw EFCreateError(path);
    std::string next(buf, static_cast<std::size_t>(n));
    if (next[0] != '/') next = FolderOf(target) + "/" + next;
    target = next;
  }
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw EFCreateError(path);  // a loop
  return target;
}

class TCountSink : public TByteSink {
 public:
  void Write(const char*, std::size_t size) override { total += size; }
  std::size_t total = 0;
};

// Writes the text straight into the document. Used where a replacement
// would lose what the user has: a file with several hard links, or a folder
// that refuses new files while the document itself is writable.
// A full disk or a file-size limit must fail before the old text is touched,
// so the room for the new text is reserved first (the file keeps its size),
// the text is written over the old one and the rest cut off afterwards;
// truncating first would give the reserved blocks back.
void WriteInPlace(int fd, const std::function<void(TByteSink&)>& produce) {
  TCountSink count;
  produce(count);
  const auto size = static_cast<off_t>(count.total);
  rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      count.total > limit.rlim_cur)
    throw EWriteError();
  if (size > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
    throw EWriteError();
  TFdSink sink(fd);
  produce(sink);
  if (::ftruncate(fd, size) != 0) throw EWriteError();
  if (::fsync(fd) != 0) throw EWriteError();
}

}  // namespace

namespace {

// The file's bytes, read whole into memory; the descriptor and its shared
// lock stay with it until the document is released.
class TPosixDocumentFile : public TDocumentFile {
 public:
  TPosixDocumentFile(TFd fd, std::unique_ptr<char[]> data, std::size_t size)
      : fd_(fd.Release()), data_(std::move(data)), size_(size) {}
  std::string_view Bytes() const override { return {data_.get(), size_}; }
  void CheckBytes() const override {}

 private:
  TFd fd_;
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

}  // namespace

std::unique_ptr<TDocumentFile> OpenDocumentFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;

  // Non-blocking, so that a FIFO cannot hang the load; it is refused below.
  TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) throw EFOpenError(path);
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw EFOpenError(path);
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) throw EFOpenError(path);

  // Read to the end, whatever the size said: the document is built only from
  // bytes that were read.
  std::size_t cap = static_cast<std::size_t>(st.st_size) + 1;
  std::unique_ptr<char[]> data = NewBuffer(cap);
  std::size_t size = 0;
  for (;;) {
    if (size == cap) {
      std::size_t bigger = cap * 2;
      std::unique_ptr<char[]> grown = NewBuffer(bigger);
      std::memcpy(grown.get(), data.get(), size);
      data = std::move(grown);
      cap = bigger;
    }
    std::size_t want = cap - size < (std::size_t{1} << 30) ? cap - size : (std::size_t{1} << 30);
    ssize_t r = ::read(fd.get(), data.get() + size, want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw EFOpenError(path);
    if (r == 0) break;
    size += static_cast<std::size_t>(r);
  }
  // The shared lock would stop this run's own save from locking: let it go.
  ::flock(fd.get(), LOCK_UN);
  return std::make_unique<TPosixDocumentFile>(std::move(fd), std::move(data), size);
}

void WriteDocumentFile(const std::string& path, const TDocumentFile* /*opened*/,
                       const std::function<void(TByteSink&)>& produce) {
  const std::string target = ResolveTarget(path);

  struct stat st;
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) throw EFCreateError(path);

  // Opening the document for writing is the test that it may be replaced
  // (as root it also catches an immutable file), and it carries the lock.
  TFd doc;
  if (exists) {
    doc.Reset(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (doc.get() < 0 || ::flock(doc.get(), LOCK_EX | LOCK_NB) != 0) throw EFCreateError(path);
  }
  if (exists && st.st_nlink > 1) {
    WriteInPlace(doc.get(), produce);
    return;
  }

  // The new file: hidden, beside the document, named after it.
  std::string folder = FolderOf(target);
  std::size_t slash = target.find_last_of('/');
  std::string temp = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  temp.append(1, '.');
  temp.append(target, slash == std::string::npos ? 0 : slash + 1, 200);
  temp.append(".linkfix-XXXXXX");

  TFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) {
    if (exists && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      WriteInPlace(doc.get(), produce);
      return;
    }
    throw EFCreateError(path);
  }

  // From here on a failure removes the new file and leaves the document.
  struct TRemoveTemp {
    std::string name;
    bool armed = true;
    ~TRemoveTemp() { if (armed) ::unlink(name.c_str()); }
  } guard{temp};

  if (exists) {
    if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) { /* kept as the creator's */ }
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw EFCreateError(path);
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(out.get(), 0666 & ~mask) != 0) throw EFCreateError(path);
  }

  TFdSink sink(out.get());
  produce(sink);
  if (::fsync(out.get()) != 0) throw EWriteError();
  if (::close(out.Release()) != 0) throw EWriteError();

  if (::rename(temp.c_str(), target.c_str()) != 0) throw EFCreateError(path);
  guard.armed = false;

  TFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace linkfix
