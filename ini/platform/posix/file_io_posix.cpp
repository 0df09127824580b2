// The document file on POSIX systems.
//
// The load finds the file by walking the path itself (following symbolic
// links hop by hop) and keeps the folder it found the file in, as a
// descriptor, with the file's name there. The save works relative to that
// folder only, so it reaches the file the load read and no other, whatever
// the path's length.
//
// The load maps the file read-only and the document reads the mapping; the
// file stays open with an exclusive lock (flock) until the document is
// released, so another run, or any program that takes the same lock, waits
// for the repair. The save first checks that the file at the name is still
// the one loaded and unchanged.
//
// The save writes the new text to a hidden file in the same folder, gives
// it the document's owner, extended attributes (the access list included)
// and permission bits, flushes it and renames it over the document, so the
// document is always either the old file or the new one. Where a
// replacement would lose something (other hard links, an attribute or owner
// that cannot be copied) or cannot be made (a folder that refuses new files,
// a bind-mounted file, a sticky folder), the text is made whole in memory
// and written into the document itself, with termination signals held off.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ini/errors.h"
#include "ini/file_io.h"
#include "ini/platform/posix/signals_posix.h"

namespace linkfix {
namespace {

using posix::THoldTermination;
using posix::TMappingWatch;
using posix::TTempFileGuard;

// How long the load waits for another program's lock on the document.
constexpr std::chrono::seconds kLockWait{5};

// Closes a descriptor when its scope ends.
class TFd {
 public:
  explicit TFd(int fd = -1) : fd_(fd) {}
  ~TFd() { Reset(); }
  TFd(TFd&& o) noexcept : fd_(o.Release()) {}
  TFd& operator=(TFd&& o) noexcept { Reset(o.Release()); return *this; }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int get() const { return fd_; }
  int Release() { int fd = fd_; fd_ = -1; return fd; }
  void Reset(int fd) { Reset(); fd_ = fd; }
  void Reset() { if (fd_ >= 0) ::close(fd_); fd_ = -1; }
 private:
  int fd_;
};

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// ---- Finding the file ----

// Where a path leads: the folder that holds (or would hold) the file and
// the file's name in it. `error` is 0 when something is there (`st`), else
// why nothing could be looked at.
struct TPlace {
  TFd folder;  // O_PATH
  std::string name;
  int error = 0;
  struct stat st {};
  // Reached through a link that names no path (/proc/self/fd/N of a memory
  // or deleted file): only the system can follow it, so `name` is the whole
  // path, taken from the current folder, and the file cannot be replaced.
  bool by_system = false;
  int StatFlags() const { return by_system ? 0 : AT_SYMLINK_NOFOLLOW; }
  int OpenFlags() const { return by_system ? 0 : O_NOFOLLOW; }
};

// Follows the path, and each symbolic link at its end, hop by hop, as the
// system would; a dangling link leads to the name it points at.
TPlace Locate(const std::string& path) {
  TPlace place;
  TFd base;  // the folder a relative link is read from; none: the current one
  std::string rest = path;
  for (int hop = 0;; ++hop) {
    if (hop > 40) {
      place.error = ELOOP;
      return place;
    }
    const std::size_t slash = rest.find_last_of('/');
    std::string folder(1, '.');
    if (slash != std::string::npos) folder.assign(rest, 0, slash == 0 ? 1 : slash);
    place.name.assign(rest, slash == std::string::npos ? 0 : slash + 1);
    if (place.name.empty()) place.name.assign(1, '.');
    place.folder.Reset(::openat(base.get() >= 0 ? base.get() : AT_FDCWD, folder.c_str(),
                                O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (place.folder.get() < 0) {
      place.error = errno;
      return place;
    }
    if (::fstatat(place.folder.get(), place.name.c_str(), &place.st, AT_SYMLINK_NOFOLLOW) != 0) {
      place.error = errno;
      return place;
    }
    if (!S_ISLNK(place.st.st_mode)) return place;
    std::vector<char> target(PATH_MAX + 1);
    ssize_t n = ::readlinkat(place.folder.get(), place.name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
      place.error = n < 0 ? errno : ENAMETOOLONG;
      return place;
    }
    rest.assign(target.data(), static_cast<std::size_t>(n));
    base = std::move(place.folder);
  }
}

// ---- Writing ----

// Writes all of it at the descriptor's offset, retrying short writes.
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

class TCountSink : public TByteSink {
 public:
  void Write(const char*, std::size_t size) override { total += size; }
  std::size_t total = 0;
};

class TMemorySink : public TByteSink {
 public:
  explicit TMemorySink(char* to) : at_(to) {}
  void Write(const char* data, std::size_t size) override {
    std::memcpy(at_, data, size);
    at_ += size;
  }
 private:
  char* at_;
};

bool SizeAllowed(std::size_t size) {
  rlimit limit;
  return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || size <= limit.rlim_cur;
}

// ---- The loaded file ----

class TPosixDocumentFile : public TDocumentFile {
 public:
  TPosixDocumentFile(std::string path, TPlace place, TFd fd)
      : path_(std::move(path)), place_(std::move(place)), fd_(std::move(fd)) {
    if (place_.st.st_size == 0) return;
    if (static_cast<std::uintmax_t>(place_.st.st_size) > SIZE_MAX) throw EOutOfMemory();
    size_ = static_cast<std::size_t>(place_.st.st_size);
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
    if (map == MAP_FAILED) {
      if (errno == ENOMEM) throw EOutOfMemory();
      throw EFOpenError(path_);
    }
    // No MAP_POPULATE: it would read a whole file that the load may refuse
    // at its first byte, and the system's fault-around (16 pages a fault)
    // already makes the faults of a file in the page cache cheap.
    map_ = static_cast<const char*>(map);
    // The length counts whole pages: a read past the file's end within the
    // last page reads zeros and needs no watch, one beyond it faults.
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (!watch_.Start(map_, (size_ + page - 1) / page * page)) {
      ::munmap(map, size_);
      throw EFOpenError(path_);
    }
  }
  ~TPosixDocumentFile() override {
    watch_.Stop();
    if (map_ != nullptr) ::munmap(const_cast<char*>(map_), size_);
  }

  // An empty file has no mapping; its view still points somewhere, since
  // the core may hand it to memcpy.
  std::string_view Bytes() const override { return map_ != nullptr ? std::string_view(map_, size_) : ""; }
  void CheckBytes() const override {
    if (watch_.Cut()) throw EFChangedError(path_);
  }
  // The pages wholly inside the range leave this process; a later read
  // finds them again in the page cache.
  void Forget(std::size_t begin, std::size_t end) const override {
    if (map_ == nullptr || end > size_) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t first = (begin + page - 1) / page * page, last = end / page * page;
    if (last > first) ::madvise(const_cast<char*>(map_) + first, last - first, MADV_DONTNEED);
  }

  const std::string& path() const { return path_; }
  const TPlace& place() const { return place_; }
  int fd() const { return fd_.get(); }

  // Raises EFChangedError unless the name still leads to the file loaded and
  // the file was neither cut, written nor had its attributes changed.
  void CheckUnchanged() const {
    CheckBytes();
    struct stat now, named;
    if (::fstat(fd_.get(), &now) != 0 || now.st_size != place_.st.st_size ||
        !SameTime(now.st_mtim, place_.st.st_mtim) || !SameTime(now.st_ctim, place_.st.st_ctim) ||
        ::fstatat(place_.folder.get(), place_.name.c_str(), &named, place_.StatFlags()) != 0 ||
        !SameFile(named, place_.st))
      throw EFChangedError(path_);
  }

 private:
  std::string path_;
  TPlace place_;
  TFd fd_;
  const char* map_ = nullptr;
  std::size_t size_ = 0;
  TMappingWatch watch_;
};

// Takes the document's lock, waiting a bounded time for another holder.
bool Lock(int fd, std::chrono::steady_clock::time_point deadline) {
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // A file system without such locks (or, over NFS, none on a file open
    // for reading): the check before the save still guards the file.
    if (errno != EWOULDBLOCK && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

// ---- Saving ----

// A fresh hidden file in the folder, named after the document.
struct TTempFile {
  TFd fd;
  std::string name;
  int error = 0;
};

TTempFile CreateTemp(int folder, const std::string& doc_name, TTempFileGuard& guard) {
  static std::minstd_rand random(static_cast<unsigned>(std::random_device{}()));
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  TTempFile temp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp.name.assign(1, '.');
    temp.name.append(doc_name, 0, 200);
    temp.name.append(".linkfix-");
    for (int i = 0; i < 6; ++i) temp.name += kLetters[random() % (sizeof kLetters - 1)];
    // Armed before the file exists: a signal between the two removes a
    // name that is not there, which does no harm.
    guard.Arm(folder, temp.name.c_str());
    temp.fd.Reset(::openat(folder, temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (temp.fd.get() >= 0) return temp;
    guard.Disarm();
    if (errno != EEXIST) break;
  }
  temp.error = errno;
  return temp;
}

// Removes the new file unless the save is through with it.
struct TRemoveTemp {
  int folder;
  const std::string& name;
  TTempFileGuard& guard;
  bool armed = true;
  ~TRemoveTemp() { Remove(); }
  void Remove() {
    if (armed) ::unlinkat(folder, name.c_str(), 0);
    armed = false;
    guard.Disarm();
  }
};

// Gives `to` exactly the extended attributes of `from`; false where one
// cannot be read or set.
bool CopyAttributes(int from, int to) {
  auto names = [](int fd, std::vector<char>& list) {
    for (;;) {
      ssize_t n = ::flistxattr(fd, nullptr, 0);
      if (n < 0) return errno == ENOTSUP;  // a file system without them: nothing there
      list.resize(static_cast<std::size_t>(n));
      n = ::flistxattr(fd, list.data(), list.size());
      if (n >= 0) {
        list.resize(static_cast<std::size_t>(n));
        return true;
      }
      if (errno != ERANGE) return false;
    }
  };
  auto value = [](int fd, const char* name, std::vector<char>& v) {
    for (;;) {
      ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
      if (n < 0) return false;
      v.resize(static_cast<std::size_t>(n));
      n = ::fgetxattr(fd, name, v.data(), v.size());
      if (n >= 0) {
        v.resize(static_cast<std::size_t>(n));
        return true;
      }
      if (errno != ERANGE) return false;
    }
  };
  std::vector<char> wanted, present, v, w;
  if (!names(from, wanted) || !names(to, present)) return false;
  auto holds = [](const std::vector<char>& list, const char* name) {
    for (std::size_t i = 0; i < list.size(); i += std::strlen(list.data() + i) + 1)
      if (std::strcmp(list.data() + i, name) == 0) return true;
    return false;
  };
  // What the new file got from its folder (a default access list) but the
  // document lacks.
  for (std::size_t i = 0; i < present.size(); i += std::strlen(present.data() + i) + 1) {
    const char* name = present.data() + i;
    if (!holds(wanted, name) && ::fremovexattr(to, name) != 0) return false;
  }
  for (std::size_t i = 0; i < wanted.size(); i += std::strlen(wanted.data() + i) + 1) {
    const char* name = wanted.data() + i;
    if (!value(from, name, v)) return false;
    if (value(to, name, w) && w == v) continue;  // a label the system gave it already
    if (::fsetxattr(to, name, v.data(), v.size(), 0) != 0) return false;
  }
  return true;
}

// Writes the text straight into the document, whose descriptor is open for
// writing. The text is made whole in memory first, since the producer may
// read the bytes about to be overwritten. A full disk or a file-size limit
// must fail before the old text is touched, so the room for the new text is
// reserved first (the file keeps its size), the text is written over the
// old one and the rest cut off afterwards; truncating first would give the
// reserved blocks back. Termination signals wait until the write is done.
void WriteInPlace(const TPosixDocumentFile* opened, int fd, const std::function<void(TByteSink&)>& produce) {
  TCountSink count;
  produce(count);
  if (!SizeAllowed(count.total)) throw EWriteError();
  std::unique_ptr<char[]> text(new char[count.total == 0 ? 1 : count.total]);
  TMemorySink memory(text.get());
  produce(memory);
  if (opened != nullptr) opened->CheckUnchanged();
  const auto size = static_cast<off_t>(count.total);
  if (size > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
    throw EWriteError();
  THoldTermination hold;
  if (::lseek(fd, 0, SEEK_SET) != 0 || !WriteAll(fd, text.get(), count.total)) throw EWriteError();
  if (::ftruncate(fd, size) != 0) throw EWriteError();
  if (::fsync(fd) != 0) throw EWriteError();
}

void FlushFolder(int folder) {
  TFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// Puts the finished new file at the document's name; for a new document
// only where still nothing is there.
int Rename(int folder, const std::string& temp, const std::string& name, bool replace) {
  if (replace) return ::renameat(folder, temp.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
  if (::renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without that: a link cannot replace anything either.
  if (::linkat(folder, temp.c_str(), folder, name.c_str(), 0) != 0) return errno;
  ::unlinkat(folder, temp.c_str(), 0);
  return 0;
}

void SaveNew(const std::string& path, const std::function<void(TByteSink&)>& produce) {
  TPlace place = Locate(path);
  if (place.error == 0) {
    // Something is there that the load did not find: a folder cannot be
    // replaced, and a file made since then is not the load's to overwrite.
    if (S_ISREG(place.st.st_mode)) throw EFChangedError(path);
    throw EFCreateError(path);
  }
  if (place.error != ENOENT || place.folder.get() < 0) throw EFCreateError(path);
  const int folder = place.folder.get();
  TTempFileGuard guard;
  TTempFile temp = CreateTemp(folder, place.name, guard);
  if (temp.fd.get() < 0) throw EFCreateError(path);
  TRemoveTemp remove{folder, temp.name, guard};
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(temp.fd.get(), 0666 & ~mask) != 0) throw EFCreateError(path);
  TFdSink sink(temp.fd.get());
  produce(sink);
  if (::fsync(temp.fd.get()) != 0) throw EWriteError();
  if (::close(temp.fd.Release()) != 0) throw EWriteError();
  {
    THoldTermination hold;
    int error = Rename(folder, temp.name, place.name, false);
    if (error == EEXIST) throw EFChangedError(path);
    if (error != 0) throw EFCreateError(path);
    remove.armed = false;
    remove.Remove();
  }
  FlushFolder(folder);
}

}  // namespace

std::unique_ptr<TDocumentFile> OpenDocumentFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    TPlace place = Locate(path);
    // Only "nothing there" is no file; anything else that keeps the load
    // from looking (a loop, refused access, a name too long) is a failure,
    // so that the save never writes where the load could not read.
    if (place.error == ENOENT || place.error == ENOTDIR) {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
      place.error = 0;
      place.folder.Reset(AT_FDCWD);
      place.name = path;
      place.st = st;
      place.by_system = true;
    }
    if (place.error != 0) throw EFOpenError(path);
    if (S_ISDIR(place.st.st_mode)) return nullptr;

    // Non-blocking, so that a FIFO cannot hang the load; it is refused below.
    TFd fd(::openat(place.folder.get(), place.name.c_str(),
                    O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | place.OpenFlags()));
    if (fd.get() < 0) throw EFOpenError(path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw EFOpenError(path);
    if (!Lock(fd.get(), deadline)) throw EFOpenError(path);
    // A run that waited may hold a file that was renamed over meanwhile:
    // then the name leads elsewhere, and the load starts again.
    struct stat named;
    if (::fstat(fd.get(), &st) != 0) throw EFOpenError(path);
    if (::fstatat(place.folder.get(), place.name.c_str(), &named, place.StatFlags()) != 0 ||
        !SameFile(named, st)) {
      if (std::chrono::steady_clock::now() >= deadline) throw EFOpenError(path);
      continue;
    }
    place.st = st;
    return std::make_unique<TPosixDocumentFile>(path, std::move(place), std::move(fd));
  }
}

void WriteDocumentFile(const std::string& path, const TDocumentFile* opened_file,
                       const std::function<void(TByteSink&)>& produce) {
  if (opened_file == nullptr) {
    SaveNew(path, produce);
    return;
  }
  const auto* opened = dynamic_cast<const TPosixDocumentFile*>(opened_file);
  if (opened == nullptr) throw EFCreateError(path);
  const TPlace& place = opened->place();
  const int folder = place.folder.get();

  // Opening the document for writing is the test that it may be replaced
  // (as root it also catches an immutable file).
  TFd doc(::openat(folder, place.name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | place.OpenFlags()));
  if (doc.get() < 0) {
    if (errno == ENOENT || errno == ELOOP) throw EFChangedError(path);
    throw EFCreateError(path);
  }
  opened->CheckUnchanged();
  struct stat st;
  if (::fstat(doc.get(), &st) != 0 || !SameFile(st, place.st)) throw EFChangedError(path);
  if (st.st_nlink > 1 || place.by_system) {
    WriteInPlace(opened, doc.get(), produce);
    return;
  }

  TTempFileGuard guard;
  TTempFile temp = CreateTemp(folder, place.name, guard);
  if (temp.fd.get() < 0) {
    // A folder that refuses new files: the document itself may be written.
    if (temp.error == EACCES || temp.error == EPERM || temp.error == EROFS) {
      WriteInPlace(opened, doc.get(), produce);
      return;
    }
    throw EFCreateError(path);
  }
  // From here on a failure removes the new file and leaves the document.
  TRemoveTemp remove{folder, temp.name, guard};

  TFdSink sink(temp.fd.get());
  produce(sink);
  // After the text, since writing clears the set-user-ID and set-group-ID
  // bits, and a change of owner clears them too. What cannot be given to
  // the new file would be lost by the replacement: the old file keeps it.
  const mode_t mode = st.st_mode & 07777;
  struct stat made;
  bool kept = (::fchown(temp.fd.get(), st.st_uid, st.st_gid) == 0 || (::fstat(temp.fd.get(), &made) == 0 &&
                                                                      made.st_uid == st.st_uid &&
                                                                      made.st_gid == st.st_gid)) &&
              CopyAttributes(opened->fd(), temp.fd.get()) && ::fchmod(temp.fd.get(), mode) == 0 &&
              ::fstat(temp.fd.get(), &made) == 0 && (made.st_mode & 07777) == mode && made.st_uid == st.st_uid &&
              made.st_gid == st.st_gid;
  if (!kept) {
    remove.Remove();
    WriteInPlace(opened, doc.get(), produce);
    return;
  }
  if (::fsync(temp.fd.get()) != 0) throw EWriteError();
  if (::close(temp.fd.Release()) != 0) throw EWriteError();

  int error = 0;
  {
    THoldTermination hold;
    // The producer read the mapping: a cut file gave it zeros.
    opened->CheckUnchanged();
    error = Rename(folder, temp.name, place.name, true);
    if (error == 0) remove.armed = false;
    remove.Remove();
  }
  if (error == 0) {
    FlushFolder(folder);
    return;
  }
  // The name cannot be replaced (a bind-mounted file, a sticky folder,
  // another file system) but the document may be written.
  if (error == EBUSY || error == EPERM || error == EXDEV || error == EACCES) {
    WriteInPlace(opened, doc.get(), produce);
    return;
  }
  throw EFCreateError(path);
}

}  // namespace linkfix
