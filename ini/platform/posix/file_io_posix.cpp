// The document file on POSIX systems.
//
// The load finds the file by walking the path itself (following symbolic
// links hop by hop, by the kernel's rule for links in sticky world-writable
// folders whatever the system's setting) and keeps the folder it found the
// file in, as a descriptor, with the file's name there. The save works
// relative to that folder only, so it reaches the file the load read and no
// other, whatever the path's length.
//
// The load reads the file's bytes once into memory of its own (the
// snapshot); nothing after the load reads the file (but for one case below,
// under In place). The file stays open with
// an exclusive lock (flock) until the document is released, so another run,
// or any program that takes the same lock, waits for the repair. The save
// first checks that the file at the name is still the one loaded and
// unchanged.
//
// The save takes one of three roads, chosen once (a document that was not
// there is created; for one that was, ChooseRoad decides); the first row
// that holds decides:
//
//   situation at the save                              road      why
//   ------------------------------------------------   --------  ----------------------------------
//   nothing was there at the load                      create    a new file beside, put at the name
//                                                                only while still nothing is there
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
//   anything else                                      replace   old or new, nothing else: the new file
//                                                                is written, flushed and renamed over
//   replace, but the rename is refused all the same    in place  a case the checks above could not
//     (EBUSY, EPERM, EACCES, EXDEV)                              foresee; found only by trying
//
// Replace: the hidden new file (.NAME.linkfix-XXXXXX) gets the document's
// owner, extended attributes and mode before any text, so that the choice is
// made before the work; the mode is given again after the text (writing
// clears the set-user-ID and set-group-ID bits). Every signal that would end
// the run removes the new file; every signal is held off during the rename,
// and one that is already waiting then stops the save before the rename, so
// that it leaves the old document.
//
// In place: the new text is made whole in memory. The room for it is proven
// before an old byte is overwritten: reserved with fallocate, or, where the
// file system has no fallocate, the part beyond the old end is written
// first; a shorter text cuts the file first and then writes. Every signal
// that can be held off is held off during the write; a failure after the
// first old byte was overwritten puts the old bytes back from the snapshot,
// and where even that fails, a copy of them is left beside the document (or
// in /tmp) and the report says where. The snapshot keeps every old byte for
// this: the pages of removed sections are given back during the repair
// only where the load saw that the document will be replaced; should the
// save go in place all the same (a bind mount, an attribute that cannot be
// given), it reads those pages from the file again, which it has just found
// unchanged, before it writes.
//
// Create: the new file is made with mode 0666, from which the system takes
// away what the umask or the folder's default access list says, as for any
// program's new file; nothing widens or narrows it afterwards. It is never
// opened over an existing file, so the kernel's protected_regular rule is
// met by construction.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ini/big_block.h"
#include "ini/errors.h"
#include "ini/file_io.h"
#include "ini/platform/posix/signals_posix.h"
#include "ini/text_sinks.h"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace linkfix {
namespace {

using posix::THoldSignals;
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
  // The way led through a link that the rule for sticky folders does not
  // let the run follow (MayFollow); the walk went on only to tell whether
  // something is there, and nothing there may be read or written.
  bool refused = false;
  int StatFlags() const { return by_system ? 0 : AT_SYMLINK_NOFOLLOW; }
  int OpenFlags() const { return by_system ? 0 : O_NOFOLLOW; }
};

// The kernel's rule for symbolic links in a sticky world-writable folder
// (fs.protected_symlinks): such a link is followed only when its owner is
// the folder's owner or the one following it. Otherwise anyone could point
// a name in /tmp at a file that only root may write and wait for root to
// repair it. The walk applies it itself, since it reads the links itself
// and the system's setting may be off.
bool MayFollow(int folder, const struct stat& link) {
  struct stat dir;
  if (::fstat(folder, &dir) != 0) return false;
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == dir.st_uid || link.st_uid == ::geteuid();
}

// Opens the folder part of a path relative to base, one name at a time, so
// that a link inside the path meets the same rule as the last one; the
// system resolves each link's own target text, one hop at a time.
// `links` counts the links followed in the whole walk, which the system
// limits to 40.
int OpenFolder(int base, const std::string& folder, int& links) {
  TFd at(::openat(base, folder[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return -1;
  std::size_t i = 0;
  while (i < folder.size()) {
    while (i < folder.size() && folder[i] == '/') ++i;
    if (i == folder.size()) break;
    std::size_t end = folder.find('/', i);
    if (end == std::string::npos) end = folder.size();
    const std::string part = folder.substr(i, end - i);
    i = end;
    struct stat st;
    if (::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) {
        errno = ELOOP;
        return -1;
      }
      if (!MayFollow(at.get(), st)) {
        errno = EACCES;
        return -1;
      }
      std::vector<char> target(PATH_MAX + 1);
      ssize_t n = ::readlinkat(at.get(), part.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
        if (n >= 0) errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return -1;
      }
      TFd next(OpenFolder(at.get(), std::string(target.data(), static_cast<std::size_t>(n)), links));
      if (next.get() < 0) return -1;
      at = std::move(next);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    TFd next(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return -1;
    at = std::move(next);
  }
  return at.Release();
}

// Follows the path, and each symbolic link at its end, hop by hop, as the
// system would; a dangling link leads to the name it points at.
TPlace Locate(const std::string& path) {
  TPlace place;
  TFd base;  // the folder a relative link is read from; none: the current one
  std::string rest = path;
  int links = 0;
  for (;; ++links) {
    if (links > 40) {
      place.error = ELOOP;
      return place;
    }
    const std::size_t slash = rest.find_last_of('/');
    std::string folder(1, '.');
    if (slash != std::string::npos) folder.assign(rest, 0, slash == 0 ? 1 : slash);
    place.name.assign(rest, slash == std::string::npos ? 0 : slash + 1);
    if (place.name.empty()) place.name.assign(1, '.');
    place.folder.Reset(OpenFolder(base.get() >= 0 ? base.get() : AT_FDCWD, folder, links));
    if (place.folder.get() < 0) {
      place.error = errno;
      return place;
    }
    if (::fstatat(place.folder.get(), place.name.c_str(), &place.st, AT_SYMLINK_NOFOLLOW) != 0) {
      place.error = errno;
      return place;
    }
    if (!S_ISLNK(place.st.st_mode)) return place;
    if (!MayFollow(place.folder.get(), place.st)) place.refused = true;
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

// The same at an offset.
bool WriteAllAt(int fd, const char* p, std::size_t n, off_t at) {
  while (n > 0) {
    std::size_t chunk = n < (std::size_t{1} << 30) ? n : (std::size_t{1} << 30);
    ssize_t w = ::pwrite(fd, p, chunk, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  return true;
}

bool CutAt(int fd, off_t size) {
  while (::ftruncate(fd, size) != 0)
    if (errno != EINTR) return false;
  return true;
}

bool Flush(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return false;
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

bool SizeAllowed(std::size_t size) {
  rlimit limit;
  return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || size <= limit.rlim_cur;
}

// ---- The loaded file ----

// Memory of the process's own for the document's bytes, in large blocks.
class TSnapshot {
 public:
  TSnapshot() = default;
  ~TSnapshot() { if (data_ != nullptr) internal::FreeBlock(data_, capacity_); }
  TSnapshot(const TSnapshot&) = delete;
  TSnapshot& operator=(const TSnapshot&) = delete;

  // Reads `size` bytes from the start of fd. The read stops after the piece
  // that holds the first NUL: the file is no text and the load refuses it
  // there, so a large file of NULs is refused without being read whole.
  // Returns false when the file ends early (another program cut it short).
  bool Read(int fd, std::size_t size, const std::string& path) {
    if (size == 0) return true;
    try {
      data_ = static_cast<char*>(internal::AllocateBlock(size));
    } catch (const std::bad_alloc&) {
      throw EOutOfMemory();
    }
    capacity_ = size;
    while (size_ < size) {
      // Pieces of one large block, so that each read fills fresh pages the
      // system backs with one large page where it can.
      const std::size_t piece = std::min(internal::kBigBlock - size_ % internal::kBigBlock, size - size_);
      ssize_t n = ::read(fd, data_ + size_, piece);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw EFOpenError(path);
      if (n == 0) return false;
      const bool nul = std::memchr(data_ + size_, 0, static_cast<std::size_t>(n)) != nullptr;
      size_ += static_cast<std::size_t>(n);
      if (nul) break;
    }
    return true;
  }
  // An empty file's view still points somewhere, since the core may hand
  // it to memcpy.
  std::string_view Bytes() const { return data_ != nullptr ? std::string_view(data_, size_) : ""; }

  // Gives the whole pages inside [begin, end) back to the system; they
  // read as zeros until Restore.
  void GiveBack(std::size_t begin, std::size_t end) {
    if (data_ == nullptr || end > size_) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t first = (begin + page - 1) / page * page, last = end / page * page;
    if (last <= first || ::madvise(data_ + first, last - first, MADV_DONTNEED) != 0) return;
    given_back_.emplace_back(first, last);
  }
  // Reads the pages given back from the file again; false where it cannot.
  bool Restore(int fd) {
    for (const auto& [begin, end] : given_back_) {
      for (std::size_t at = begin; at < end;) {
        ssize_t n = ::pread(fd, data_ + at, end - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
      }
    }
    given_back_.clear();
    return true;
  }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> given_back_;
};

// Whether the system would refuse to rename over the document because it
// sits in a sticky folder and belongs neither to the user nor to the
// folder's owner (root is not refused).
bool StickyRefuses(int folder, const struct stat& doc) {
  struct stat dir;
  if (::fstat(folder, &dir) != 0 || (dir.st_mode & S_ISVTX) == 0) return false;
  const uid_t me = ::geteuid();
  return me != 0 && me != doc.st_uid && me != dir.st_uid;
}

// Hears of every write into the file and every change of its attributes
// from the moment it is set, through whatever descriptor: a rewrite at the
// same size within one tick of the file system's clock, or one that was
// still going on while the load read the file, changes no time that the
// check could compare, but is heard. (Writes through a shared mapping and
// writes from another machine to a network file system are not.)
class TWriteWatch {
 public:
  // Watches the file open at fd; where the system allows no more watches,
  // nothing is heard and the times alone tell.
  explicit TWriteWatch(int fd) {
    watch_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (watch_.get() >= 0 && ::inotify_add_watch(watch_.get(), self.c_str(), IN_MODIFY | IN_ATTRIB) < 0)
      watch_.Reset();
  }
  // Whether anything was heard since the watch was set.
  bool Heard() const {
    if (heard_ || watch_.get() < 0) return heard_;
    alignas(inotify_event) char events[4096];
    ssize_t n;
    while ((n = ::read(watch_.get(), events, sizeof events)) < 0 && errno == EINTR) {
    }
    heard_ = n > 0;
    return heard_;
  }
  void Stop() { watch_.Reset(); }

 private:
  TFd watch_;
  mutable bool heard_ = false;
};

class TPosixDocumentFile : public TDocumentFile {
 public:
  TPosixDocumentFile(std::string path, TPlace place, TFd fd, TWriteWatch watch)
      : path_(std::move(path)), place_(std::move(place)), fd_(std::move(fd)), watch_(std::move(watch)) {
    if (static_cast<std::uintmax_t>(place_.st.st_size) > SIZE_MAX) throw EOutOfMemory();
    if (!snapshot_.Read(fd_.get(), static_cast<std::size_t>(place_.st.st_size), path_)) throw EFChangedError(path_);
  }

  std::string_view Bytes() const override { return snapshot_.Bytes(); }
  // A read that raced another program's cut can see zeros where the file
  // ends (the system clears the rest of the last page), and the load would
  // take them for a NUL and refuse the file: before it refuses, or trusts,
  // what it read, the file must be as it was when the read began.
  void CheckBytes() const override {
    if (Changed()) throw EFChangedError(path_);
  }
  // A save written into the document itself puts every old byte back
  // should it fail partway, so pages are given back only where the load
  // saw that the document will be replaced (ExpectsReplacement). Should the
  // save go in place all the same, it reads them again first, from the
  // file it has just found unchanged.
  void Forget(std::size_t begin, std::size_t end) const override {
    if (expects_replacement_) snapshot_.GiveBack(begin, end);
  }
  // The bytes stay whole (nothing is given back once no save will come);
  // the file, its lock and the folder are closed.
  void LetGo() override {
    expects_replacement_ = false;
    watch_.Stop();
    fd_.Reset();
    place_.folder.Reset();
  }
  // Before a write in place: every old byte in memory again.
  bool RestoreForgotten() const { return snapshot_.Restore(fd_.get()); }

  const std::string& path() const { return path_; }
  const TPlace& place() const { return place_; }
  int fd() const { return fd_.get(); }
  // The whole file as it was loaded; only a saved document's, which the
  // load did not refuse, so never cut at a NUL.
  std::string_view Old() const { return snapshot_.Bytes(); }

  // Raises EFChangedError unless the name still leads to the file loaded and
  // the file was neither cut, written nor had its attributes changed.
  void CheckUnchanged() const {
    struct stat named;
    if (Changed() || ::fstatat(place_.folder.get(), place_.name.c_str(), &named, place_.StatFlags()) != 0 ||
        !SameFile(named, place_.st))
      throw EFChangedError(path_);
  }
  // Whether the file was written, cut, grown or had its attributes changed
  // since the load looked at it.
  bool Changed() const {
    struct stat now;
    return watch_.Heard() || ::fstat(fd_.get(), &now) != 0 || now.st_size != place_.st.st_size ||
           !SameTime(now.st_mtim, place_.st.st_mtim) || !SameTime(now.st_ctim, place_.st.st_ctim);
  }

 private:
  std::string path_;
  TPlace place_;
  TFd fd_;
  TWriteWatch watch_;
  mutable TSnapshot snapshot_;
  bool expects_replacement_ = ExpectsReplacement();

  // Whether the save will, by all the load can tell, replace the document
  // rather than write into it: the first rows of ChooseRoad's table, and
  // the owner that a user who is not root cannot give to a new file.
  bool ExpectsReplacement() const {
    const uid_t me = ::geteuid();
    const bool own = me == 0 || (place_.st.st_uid == me && place_.st.st_gid == ::getegid());
    return !place_.by_system && place_.st.st_nlink == 1 && own && !StickyRefuses(place_.folder.get(), place_.st) &&
           ::faccessat(place_.folder.get(), ".", W_OK | X_OK, AT_EACCESS) == 0;
  }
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

TTempFile CreateTemp(int folder, const std::string& doc_name, const char* kind, mode_t mode,
                     TTempFileGuard* guard) {
  static std::minstd_rand random(static_cast<unsigned>(std::random_device{}()));
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  TTempFile temp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp.name.assign(1, '.');
    temp.name.append(doc_name, 0, 200);
    temp.name.append(kind);
    for (int i = 0; i < 6; ++i) temp.name += kLetters[random() % (sizeof kLetters - 1)];
    // Armed before the file exists: a signal between the two removes a
    // name that is not there, which does no harm.
    if (guard) guard->Arm(folder, temp.name.c_str());
    temp.fd.Reset(::openat(folder, temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (temp.fd.get() >= 0) return temp;
    if (guard) guard->Disarm();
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

// Gives the new file the document's mode; false where the system keeps
// a bit from it (set-group-ID for a group the user is not in).
bool GiveMode(int fd, const struct stat& doc) {
  struct stat made;
  return ::fchmod(fd, doc.st_mode & 07777) == 0 && ::fstat(fd, &made) == 0 &&
         (made.st_mode & 07777) == (doc.st_mode & 07777);
}

// Gives the new file what the document has that a replacement would
// otherwise lose: owner and group, extended attributes (the access list
// included) and mode.
bool GiveWhatTheDocumentHas(int from, int to, const struct stat& doc) {
  struct stat made;
  const bool owner = ::fchown(to, doc.st_uid, doc.st_gid) == 0 ||
                     (::fstat(to, &made) == 0 && made.st_uid == doc.st_uid && made.st_gid == doc.st_gid);
  return owner && CopyAttributes(from, to) && GiveMode(to, doc) && ::fstat(to, &made) == 0 &&
         made.st_uid == doc.st_uid && made.st_gid == doc.st_gid;
}

void FlushFolder(int folder) {
  TFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// The path of an open folder, for a message; empty where the system does
// not say.
std::string FolderPath(int folder) {
  std::vector<char> buf(PATH_MAX + 1);
  const std::string link = "/proc/self/fd/" + std::to_string(folder);
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size() || buf[0] != '/') return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// Leaves a copy of the old bytes where the user can find it: beside the
// document, else in /tmp. Returns its path, or none where no copy could be
// made.
std::string KeepOldBytes(const TPlace& place, std::string_view old) {
  const std::size_t slash = place.name.find_last_of('/');
  const std::string base = slash == std::string::npos ? place.name : place.name.substr(slash + 1);
  TFd tmp(::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int folders[2] = {place.by_system ? -1 : place.folder.get(), tmp.get()};
  for (int folder : folders) {
    if (folder < 0) continue;
    const std::string where = FolderPath(folder);
    if (where.empty()) continue;
    TTempFile copy = CreateTemp(folder, base, ".linkfix-old-", 0600, nullptr);
    if (copy.fd.get() < 0) continue;
    if (WriteAll(copy.fd.get(), old.data(), old.size()) && Flush(copy.fd.get()))
      return where == "/" ? "/" + copy.name : where + "/" + copy.name;
    ::unlinkat(folder, copy.name.c_str(), 0);
  }
  return {};
}

// Writes the text straight into the document, whose descriptor is open for
// writing; the opening comment tells why the room comes first and how a
// failure is undone.
void WriteInPlace(const TPosixDocumentFile& opened, int fd, const std::function<void(TByteSink&)>& produce) {
  TCountSink count;
  produce(count);
  if (!SizeAllowed(count.total)) throw EWriteError();
  std::unique_ptr<char[]> text(new char[count.total == 0 ? 1 : count.total]);
  TMemorySink memory(text.get(), count.total);
  produce(memory);
  if (memory.used != count.total) throw EWriteError();
  opened.CheckUnchanged();
  if (!opened.RestoreForgotten()) throw EWriteError();

  const std::string_view old = opened.Old();
  const std::size_t size = count.total;
  const std::size_t kept = std::min(size, old.size());  // written over old bytes
  {
    // Held from the first byte written: the part beyond the old end too,
    // which a signal would otherwise leave behind the old bytes.
    THoldSignals hold;
    bool tail_written = false;
    if (size > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
      if (errno != EOPNOTSUPP && errno != ENOSYS) throw EWriteError();
      // No reservation here: the part beyond the old end first, so that a
      // full disk fails before any old byte is touched.
      if (size > old.size() && !hold.EndingSignalWaits()) {
        if (!WriteAllAt(fd, text.get() + kept, size - kept, static_cast<off_t>(kept))) {
          CutAt(fd, static_cast<off_t>(old.size()));
          throw EWriteError();
        }
        tail_written = true;
      }
    }
    if (!hold.EndingSignalWaits()) {
      // Cut first, then write: a program that ignores the lock and cuts
      // or grows the file between the two steps is then overwritten whole
      // rather than leaving a tail of zeros or old bytes behind the text.
      const std::size_t head = tail_written ? kept : size;
      if (size < old.size() && !CutAt(fd, static_cast<off_t>(size))) throw EWriteError();  // nothing lost yet
      if (WriteAllAt(fd, text.get(), head, 0) && Flush(fd)) return;
      // Partway: the old bytes go back over what was written. Where the
      // file was cut, the room it gave up is taken again: on a disk that
      // filled meanwhile that can fail, and the report then names a copy.
      if (WriteAllAt(fd, old.data(), old.size(), 0) && CutAt(fd, static_cast<off_t>(old.size())) && Flush(fd))
        throw EWriteError();
      throw EFDamagedError(KeepOldBytes(opened.place(), old), opened.path());
    }
    // The run is ending: the old bytes stay, and the signal acts when it is
    // let through.
    if (tail_written) CutAt(fd, static_cast<off_t>(old.size()));
  }
  throw EWriteError();  // only where the signal did not end the run after all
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

// ---- The road ----

enum class TRoadKind { kCreate, kReplace, kInPlace };

enum class TWhy {
  kNothingThere,
  kOnlyTheSystemReachesIt,
  kHardLinks,
  kMountPoint,
  kStickyFolder,
  kFolderRefusesNewFiles,
  kCannotGiveWhatItHas,
  kReplaceable,
};

struct TRoad {
  TRoadKind kind = TRoadKind::kInPlace;
  TWhy why = TWhy::kReplaceable;
  TTempFile temp;  // replace: the new file, already given what the document has
};

TRoad InPlace(TWhy why) {
  TRoad road;
  road.why = why;
  return road;
}

bool IsMountPoint(int folder, const std::string& name) {
  struct statx sx;
  if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return false;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The one place that says which road the save takes, and why: the table in
// the opening comment, row by row. `doc` is the document's state now, from
// its descriptor open for writing.
TRoad ChooseRoad(const TPosixDocumentFile& opened, const struct stat& doc, TTempFileGuard& guard) {
  const TPlace& place = opened.place();
  const int folder = place.folder.get();
  if (place.by_system) return InPlace(TWhy::kOnlyTheSystemReachesIt);
  if (doc.st_nlink > 1) return InPlace(TWhy::kHardLinks);
  if (IsMountPoint(folder, place.name)) return InPlace(TWhy::kMountPoint);
  if (StickyRefuses(folder, doc)) return InPlace(TWhy::kStickyFolder);
  TTempFile temp = CreateTemp(folder, place.name, ".linkfix-", 0600, &guard);
  if (temp.fd.get() < 0) {
    if (temp.error == EACCES || temp.error == EPERM || temp.error == EROFS)
      return InPlace(TWhy::kFolderRefusesNewFiles);
    throw EFCreateError(opened.path());
  }
  if (!GiveWhatTheDocumentHas(opened.fd(), temp.fd.get(), doc)) {
    ::unlinkat(folder, temp.name.c_str(), 0);
    guard.Disarm();
    return InPlace(TWhy::kCannotGiveWhatItHas);
  }
  TRoad road;
  road.kind = TRoadKind::kReplace;
  road.temp = std::move(temp);
  return road;
}

void SaveNew(const std::string& path, const std::function<void(TByteSink&)>& produce) {
  TPlace place = Locate(path);
  if (place.refused) throw EFCreateError(path);
  if (place.error == 0) {
    // Something is there that the load did not find: a folder cannot be
    // replaced, and a file made since then is not the load's to overwrite.
    if (S_ISREG(place.st.st_mode)) throw EFChangedError(path);
    throw EFCreateError(path);
  }
  if (place.error != ENOENT || place.folder.get() < 0) throw EFCreateError(path);
  const int folder = place.folder.get();
  TTempFileGuard guard;
  TTempFile temp = CreateTemp(folder, place.name, ".linkfix-", 0666, &guard);
  if (temp.fd.get() < 0) throw EFCreateError(path);
  TRemoveTemp remove{folder, temp.name, guard};
  TFdSink sink(temp.fd.get());
  produce(sink);
  if (!Flush(temp.fd.get())) throw EWriteError();
  if (::close(temp.fd.Release()) != 0) throw EWriteError();
  {
    THoldSignals hold;
    // A signal that came while the text was written ends the run here,
    // before the rename: the new file goes, nothing is made at the name.
    if (hold.EndingSignalWaits()) {
      remove.Remove();
    } else {
      int error = Rename(folder, temp.name, place.name, false);
      if (error == EEXIST) throw EFChangedError(path);
      if (error != 0) throw EFCreateError(path);
      remove.armed = false;
      remove.Remove();
      FlushFolder(folder);
      return;
    }
  }
  throw EFCreateError(path);  // only where the signal did not end the run after all
}

}  // namespace

std::unique_ptr<TDocumentFile> OpenDocumentFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    TPlace place = Locate(path);
    // Only "nothing there" is no file; anything else that keeps the load
    // from looking (a loop, refused access, a name too long) is a failure,
    // so that the save never writes where the load could not read.
    if (place.refused) {
      // A dangling link: nothing to read, and the save refuses to create.
      if (place.error == ENOENT) return nullptr;
      throw EFOpenError(path);
    }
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
    // The file's pages that another program changed through a shared
    // mapping go to disk first. That makes the system stamp the file's
    // times at that program's next write through its mapping, so the
    // check before the save can see it. (A memory file system has no
    // such write-back: there such a write changes no time.)
    ::sync_file_range(fd.get(), 0, 0,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    // Set before the look at the file's times and the read, so that a
    // write still going on while they are taken is heard when it ends.
    TWriteWatch watch(fd.get());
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
    return std::make_unique<TPosixDocumentFile>(path, std::move(place), std::move(fd), std::move(watch));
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

  TTempFileGuard guard;
  TRoad road = ChooseRoad(*opened, st, guard);
  if (road.kind == TRoadKind::kInPlace) {
    WriteInPlace(*opened, doc.get(), produce);
    return;
  }

  // From here on a failure removes the new file and leaves the document.
  TTempFile& temp = road.temp;
  TRemoveTemp remove{folder, temp.name, guard};
  TFdSink sink(temp.fd.get());
  produce(sink);
  // Writing cleared the set-user-ID and set-group-ID bits (for all but
  // root), and took away a capability attribute.
  if (!CopyAttributes(opened->fd(), temp.fd.get()) || !GiveMode(temp.fd.get(), st)) throw EFCreateError(path);
  if (!Flush(temp.fd.get())) throw EWriteError();
  if (::close(temp.fd.Release()) != 0) throw EWriteError();

  int error = 0;
  {
    THoldSignals hold;
    opened->CheckUnchanged();
    // A signal that came while the text was written and flushed ends the
    // run here, before the rename, and leaves the old document.
    if (hold.EndingSignalWaits()) {
      remove.Remove();
      error = EINTR;
    } else {
      error = Rename(folder, temp.name, place.name, true);
      if (error == 0) remove.armed = false;
      remove.Remove();
    }
  }
  if (error == 0) {
    FlushFolder(folder);
    return;
  }
  if (error == EBUSY || error == EPERM || error == EXDEV || error == EACCES) {
    WriteInPlace(*opened, doc.get(), produce);
    return;
  }
  throw EFCreateError(path);
}

}  // namespace linkfix
