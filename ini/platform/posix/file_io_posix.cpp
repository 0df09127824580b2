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
// snapshot); nothing after the load reads the file. The file stays open with
// an exclusive lock (flock) until the document is released, so another run,
// or any program that takes the same lock, waits for the repair. The save
// first checks that the file at the name is still the one loaded and
// unchanged.
//
// Which road the save takes (create, replace, in place, or none), the steps
// of each road and what follows a failure are the policy's
// (ini/save_policy.h): this file gathers its facts (TSaveFacts), carries out
// its steps with the system's calls and hands it every failure as a
// TSaveFault. The facts learnt only by trying (a folder that refuses the new
// file, what cannot be given to it, a refused rename) are set as they are
// learnt, and the policy asked again.
//
// Replace: the hidden new file (.NAME.linkfix-XXXXXX) gets the document's
// owner, extended attributes and mode before any text, so that the choice is
// made before the work; the mode is given again after the text (writing
// clears the set-user-ID and set-group-ID bits). Every signal that would end
// the run removes the new file; every signal is held off during the rename,
// and one that is already waiting then stops the save before the rename, so
// that it leaves the old document. The folder is flushed after the rename,
// and a failed flush is reported.
//
// In place: the new text is made whole in memory; then the policy's journal
// steps (kInPlaceSteps): the old bytes copied, flushed and given the
// journal's name (beside the document, else in the user's private folder,
// else in /tmp as a file of the user's own), the room proven (fallocate;
// without it, the part beyond the old end written first; on a copy-on-write
// file system, the free space), the document overwritten and flushed, the
// journal removed. Every signal that can be held off is held off from the
// journal's first byte to its removal. A failure after the first old byte
// was overwritten puts the old bytes back from the snapshot; where even that
// fails, the journal stays and the report names it. The snapshot keeps every
// old byte for this.
//
// Create: the new file is made with mode 0666, from which the system takes
// away what the umask or the folder's default access list says, as for any
// program's new file; nothing widens or narrows it afterwards. It is never
// opened over an existing file, so the kernel's protected_regular rule is
// met by construction.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ini/big_block.h"
#include "ini/errors.h"
#include "ini/file_io.h"
#include "ini/platform/posix/signals_posix.h"
#include "ini/save_policy.h"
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
  // or deleted file): only the system can follow it, so `folder` and `name`
  // are that link's, followed whenever they are used, and the file cannot
  // be replaced.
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

// Whether a link in `folder` with this target is one of the system's own
// links to an open file that has no path: /proc/<pid>/fd/N of a pipe, a
// memory file or a deleted file (pipe:[...], /memfd:... (deleted),
// /old/path (deleted)). Only such a link is left to the system to follow.
bool NamesNoPath(int folder, std::string_view target) {
  struct statfs fs;
  if (::fstatfs(folder, &fs) != 0 || fs.f_type != 0x9fa0 /* procfs */) return false;
  constexpr std::string_view kDeleted = " (deleted)";
  return target.empty() || target[0] != '/' || target.rfind("/memfd:", 0) == 0 ||
         (target.size() >= kDeleted.size() && target.substr(target.size() - kDeleted.size()) == kDeleted);
}

// Follows the path, and each symbolic link at its end, hop by hop, as the
// system would; a dangling link leads to the name it points at. A link of
// the system's own to an open file without a path (NamesNoPath) ends the
// walk: the place is that link, followed by the system alone.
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
    if (NamesNoPath(place.folder.get(), rest)) {
      // Only the system can follow it, and it is followed here alone.
      if (::fstatat(place.folder.get(), place.name.c_str(), &place.st, 0) != 0) place.error = errno;
      place.by_system = true;
      return place;
    }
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

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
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

bool IsMountPoint(int folder, const std::string& name) {
  struct statx sx;
  if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return false;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The facts of the road table that the document's state tells: `doc` is
// its state now (at the load: as loaded).
TSaveFacts FactsOf(const TPlace& place, const struct stat& doc) {
  TSaveFacts facts;
  facts.reached_by_system = place.by_system;
  facts.hard_links = doc.st_nlink > 1;
  facts.mount_point = !place.by_system && IsMountPoint(place.folder.get(), place.name);
  facts.sticky_refuses = !place.by_system && StickyRefuses(place.folder.get(), doc);
  return facts;
}

// One inotify instance for the whole process, whatever number of documents
// it watches: closing an instance makes the system wait out a grace period
// (some milliseconds, much more than a small document's whole repair),
// which a run over a folder paid once a document. Each watch is one entry;
// the events read for any of them are told to every live entry of their
// watch descriptor, so that no watch misses what another one read. A child
// process (after fork) shares its parent's instance, and takes its own.
class TWatchHub {
 public:
  static TWatchHub& Get() {
    static TWatchHub* const hub = new TWatchHub;  // never destroyed: the exit closes it
    return *hub;
  }

  // A new entry watching the file open at fd; -1 where the system allows
  // no (more) watches.
  int Add(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    if (pid_ != ::getpid()) {
      fd_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      pid_ = ::getpid();
      entries_.clear();
    }
    if (fd_.get() < 0) return -1;
    // What is heard before the watch is set is not this entry's.
    Drain();
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int wd = ::inotify_add_watch(fd_.get(), self.c_str(), IN_MODIFY | IN_ATTRIB);
    if (wd < 0) return -1;
    std::size_t i = 0;
    while (i < entries_.size() && entries_[i].live) ++i;
    if (i == entries_.size()) entries_.emplace_back();
    entries_[i] = TEntry{wd, false, true};
    return static_cast<int>(i);
  }
  // Whether anything was heard for the entry since it was added.
  bool Heard(int entry) {
    std::lock_guard<std::mutex> lock(mu_);
    Drain();
    return entries_[static_cast<std::size_t>(entry)].heard;
  }
  void Remove(int entry) {
    std::lock_guard<std::mutex> lock(mu_);
    TEntry& e = entries_[static_cast<std::size_t>(entry)];
    e.live = false;
    // The file's watch goes with its last entry.
    for (const TEntry& other : entries_)
      if (other.live && other.wd == e.wd) return;
    ::inotify_rm_watch(fd_.get(), e.wd);
  }

 private:
  struct TEntry {
    int wd = -1;
    bool heard = false;
    bool live = false;
  };
  TWatchHub() = default;

  // Reads every pending event. An event of a removed watch is nobody's; a
  // lost queue (overflow) may have held anybody's.
  void Drain() {
    alignas(inotify_event) char events[4096];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), events, sizeof events);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
        inotify_event event;
        std::memcpy(&event, events + at, sizeof event);
        for (TEntry& e : entries_)
          if (e.live && (e.wd == event.wd || (event.mask & IN_Q_OVERFLOW) != 0)) e.heard = true;
        at += sizeof(inotify_event) + event.len;
      }
    }
  }

  std::mutex mu_;
  TFd fd_;
  pid_t pid_ = 0;
  std::vector<TEntry> entries_;
};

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
  explicit TWriteWatch(int fd) : entry_(TWatchHub::Get().Add(fd)) {}
  ~TWriteWatch() { Stop(); }
  TWriteWatch(TWriteWatch&& o) noexcept : entry_(std::exchange(o.entry_, -1)), pid_(o.pid_), heard_(o.heard_) {}
  TWriteWatch& operator=(TWriteWatch&&) = delete;
  TWriteWatch(const TWriteWatch&) = delete;
  TWriteWatch& operator=(const TWriteWatch&) = delete;

  // Whether anything was heard since the watch was set.
  bool Heard() const {
    if (!heard_ && entry_ >= 0 && pid_ == ::getpid()) heard_ = TWatchHub::Get().Heard(entry_);
    return heard_;
  }
  void Stop() {
    if (entry_ >= 0 && pid_ == ::getpid()) TWatchHub::Get().Remove(entry_);
    entry_ = -1;
  }

 private:
  int entry_;
  pid_t pid_ = ::getpid();  // the hub's entries are the process's own: a child's copy tells nothing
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
  // The bytes stay as they are; the file, its lock and the folder are closed.
  void LetGo() override {
    watch_.Stop();
    fd_.Reset();
    place_.folder.Reset();
  }

  const std::string& path() const { return path_; }
  const TPlace& place() const { return place_; }
  int fd() const { return fd_.get(); }
  // The whole file as it was loaded, for a save into the document itself.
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
  TSnapshot snapshot_;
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

// Flushes the folder's entries, so that a rename or a removal in it
// survives a crash; false where the flush fails. A folder that cannot be
// opened for reading is not flushed, and that is no failure.
bool FlushFolder(int folder) {
  TFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.get() < 0 || Flush(dir.get());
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

std::string PathIn(int folder, const std::string& name) {
  const std::string where = FolderPath(folder);
  if (where.empty()) return name;
  return where == "/" ? "/" + name : where + "/" + name;
}

// ---- The policy's facts and faults ----

TSaveFault FaultOf(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return TSaveFault::kNoSpace;
    case EXDEV:
      return TSaveFault::kCrossDevice;
    case EBUSY:
    case ETXTBSY:
      return TSaveFault::kBusy;
    case EACCES:
    case EPERM:
      return TSaveFault::kAccessRefused;
    case EROFS:
      return TSaveFault::kReadOnly;
    case EIO:
      return TSaveFault::kIoError;
    case EOPNOTSUPP:
    case ENOSYS:
      return TSaveFault::kNotSupported;
    case EEXIST:
    case ENOTEMPTY:
      return TSaveFault::kExists;
    case ENOENT:
      return TSaveFault::kNotFound;
    default:
      return TSaveFault::kOther;
  }
}

// Ends the run as the policy says. `copy` is the journal's path, for the
// errors that name it.
[[noreturn]] void Raise(TSaveError error, const std::string& path, const std::string& copy) {
  switch (error) {
    case TSaveError::kWriteError:
      throw EWriteError();
    case TSaveError::kChangedError:
      throw EFChangedError(path);
    case TSaveError::kDamaged:
      throw EFDamagedError(copy, path);
    case TSaveError::kJournalFound:
      throw EJournalFoundError(copy);
    case TSaveError::kNotDurable:
      throw ENotDurableError(path);
    case TSaveError::kJournalLeft:
      throw EJournalLeftError(copy);
    case TSaveError::kNone:
    case TSaveError::kCreateError:
      break;
  }
  throw EFCreateError(path);
}

TFileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), 0, static_cast<std::uint64_t>(st.st_ino)};
}

// Copy-on-write file systems, by statfs's f_type: every overwrite takes new
// blocks there, so a reservation proves no room for it. XFS is among them,
// since any of its files may share extents with a copy.
TFileSystemKind FileSystemKindOf(const struct statfs& fs) {
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case 0x9123683Eu:  // btrfs
    case 0x58465342u:  // XFS
    case 0x2FC12FC1u:  // ZFS
    case 0xCA451A4Eu:  // bcachefs
      return TFileSystemKind::kCopyOnWrite;
    default:
      return TFileSystemKind::kKeepsBlocks;
  }
}

// ---- Where journals go ----

// The user's private folder for journals: ~/.local/state/linkfix (or under
// $XDG_STATE_HOME), made with mode 0700 where `make` says so. It is used
// only while it is the user's own and closed to everyone else; none
// otherwise.
TFd PrivateFolder(bool make) {
  // The folders made where missing, below one that must be there already
  // (the home folder is never made).
  std::vector<std::string> made;
  const char* state = ::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    made.push_back(state);
  } else {
    const char* home = ::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      const passwd* user = ::getpwuid(::geteuid());
      home = user != nullptr ? user->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') return TFd();
    made.push_back(std::string(home) + "/.local");
    made.push_back(made.back() + "/state");
  }
  if (make)
    for (const std::string& folder : made) ::mkdir(folder.c_str(), 0700);
  TFd parent(::open(made.back().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return TFd();
  if (make) ::mkdirat(parent.get(), "linkfix", 0700);
  TFd own(::openat(parent.get(), "linkfix", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (own.get() < 0 || ::fstat(own.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return TFd();
  return own;
}

// The shared folder for temporary files, the last place for a journal:
// only files made there with O_EXCL and O_NOFOLLOW, and only a journal the
// user owns counts as one.
TFd SharedFolder() { return TFd(::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

// The places a journal may be, in the order they are tried: beside the
// document, the private folder, the shared one. Place `which` of them; none
// where it is not there (or, for the private folder, where `make` is false
// and it was never made).
constexpr int kJournalPlaces = 3;
TFd JournalPlace(const TPlace& place, int which, bool make) {
  switch (which) {
    case 0:
      if (place.by_system) return TFd();
      return TFd(::openat(place.folder.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    case 1:
      return PrivateFolder(make);
    default:
      return SharedFolder();
  }
}

// A journal in `folder` that the user made: its name, or empty. By its
// exact name; where the document has other names, or none of its own, by
// any name that carries its identity.
std::string JournalIn(int folder, const std::string& name, const TFileIdentity& id, bool any_name) {
  struct stat st;
  auto mine = [&](const char* entry) {
    return ::fstatat(folder, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  };
  if (!any_name) return mine(name.c_str()) ? name : std::string();
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return {};
  }
  std::string found;
  while (const dirent* entry = ::readdir(dir)) {
    if (IsJournalOf(entry->d_name, id) && mine(entry->d_name)) {
      found = entry->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// An interrupted run's journal for the document: its path, or empty.
std::string FindJournal(const TPlace& place, const struct stat& doc) {
  const TFileIdentity id = IdentityOf(doc);
  const std::string name = JournalName(place.name, id);
  const bool any_name = place.by_system || doc.st_nlink > 1;
  for (int which = 0; which < kJournalPlaces; ++which) {
    const TFd folder = JournalPlace(place, which, false);
    if (folder.get() < 0) continue;
    const std::string found = JournalIn(folder.get(), name, id, any_name);
    if (!found.empty()) return PathIn(folder.get(), found);
  }
  return {};
}

// Puts a finished file at its name (the new file at the document's, a
// journal at its own); where `replace` is false, only where still nothing is
// there. Returns 0 or the error.
int Rename(int folder, const std::string& temp, const std::string& name, bool replace) {
  if (replace) return ::renameat(folder, temp.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
  if (::renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without that: a link cannot replace anything either.
  if (::linkat(folder, temp.c_str(), folder, name.c_str(), 0) != 0) return errno;
  ::unlinkat(folder, temp.c_str(), 0);
  return 0;
}

// The copy of the old bytes for one write in place (a rollback journal).
class TJournal {
 public:
  explicit TJournal(std::string name) : name_(std::move(name)) {}
  TJournal(const TJournal&) = delete;
  TJournal& operator=(const TJournal&) = delete;

  // kWriteJournal: written under a fresh name in the first place that takes
  // it whole. Returns 0, or the error of the last place tried.
  int Write(const TPlace& place, std::string_view old) {
    int error = EACCES;
    for (int which = 0; which < kJournalPlaces; ++which) {
      TFd folder = JournalPlace(place, which, true);
      if (folder.get() < 0) continue;
      TTempFile temp = CreateTemp(folder.get(), place.name, ".linkfix-", 0600, nullptr);
      if (temp.fd.get() < 0) {
        error = temp.error;
        continue;
      }
      if (!WriteAll(temp.fd.get(), old.data(), old.size())) {
        error = errno;
        ::unlinkat(folder.get(), temp.name.c_str(), 0);
        continue;
      }
      folder_ = std::move(folder);
      fd_ = std::move(temp.fd);
      temp_ = temp.name;
      return 0;
    }
    return error;
  }
  // kFlushJournal: flushed, then given the journal's name (only where
  // nothing is at it) and the folder flushed, so that a file at a
  // journal's name is always a whole copy. Returns 0 or the error.
  int Publish() {
    if (!Flush(fd_.get()) || ::close(fd_.Release()) != 0) return Failed(errno);
    if (const int error = Rename(folder_.get(), temp_, name_, false); error != 0) return Failed(error);
    temp_.clear();
    path_ = PathIn(folder_.get(), name_);
    if (!FlushFolder(folder_.get())) return Failed(errno);
    return 0;
  }
  // kRemoveJournal: 0 or the error.
  int Remove() {
    if (folder_.get() < 0) return 0;
    const std::string& name = temp_.empty() ? name_ : temp_;
    if (::unlinkat(folder_.get(), name.c_str(), 0) != 0) return errno;
    FlushFolder(folder_.get());
    folder_.Reset();
    return 0;
  }
  // Where the whole copy is, for the report.
  const std::string& path() const { return path_; }

 private:
  std::string name_, temp_, path_;
  TFd folder_;  // where the journal is, while it is there
  TFd fd_;

  int Failed(int error) {
    Remove();
    return error != 0 ? error : EIO;
  }
};

// Proves the room for `text` before any old byte is overwritten (kProveRoom);
// where the file system has no reservation, by writing the part beyond the
// old end (`tail_written` then says so). Returns 0 or the error.
int ProveRoom(int fd, std::string_view text, std::size_t old_size, bool& tail_written,
              const THoldSignals& hold) {
  const std::size_t size = text.size();
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return errno;  // nothing proven
  if (FileSystemKindOf(fs) == TFileSystemKind::kCopyOnWrite) {
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize);
    return FreeSpaceSuffices(free_bytes, size) ? 0 : ENOSPC;
  }
  if (size == 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return 0;
  const int error = errno;
  const TSaveNext next = NextAfter(TSaveStep::kProveRoom, FaultOf(error));
  if (next.kind != TNextKind::kWriteBeyondEndFirst) return error;
  // No reservation here: the part beyond the old end first, so that a full
  // disk fails before any old byte is touched.
  if (size <= old_size || hold.EndingSignalWaits()) return 0;
  if (!WriteAllAt(fd, text.data() + old_size, size - old_size, static_cast<off_t>(old_size))) {
    const int failed = errno != 0 ? errno : EIO;
    CutAt(fd, static_cast<off_t>(old_size));
    return failed;
  }
  tail_written = true;
  return 0;
}

// Writes the text straight into the document, whose descriptor is open for
// writing, by the steps of the journal (kInPlaceSteps); the opening comment
// tells why the journal and the room come first and how a failure is undone.
void WriteInPlace(const TPosixDocumentFile& opened, int fd, const std::function<void(TByteSink&)>& produce) {
  TCountSink count;
  produce(count);
  if (!SizeAllowed(count.total)) throw EWriteError();
  std::unique_ptr<char[]> buffer(new char[count.total == 0 ? 1 : count.total]);
  TMemorySink memory(buffer.get(), count.total);
  produce(memory);
  if (memory.used != count.total) throw EWriteError();
  opened.CheckUnchanged();

  const std::string& path = opened.path();
  const std::string_view old = opened.Old(), text(buffer.get(), count.total);
  const std::size_t size = text.size();
  const std::size_t kept = std::min(size, old.size());  // written over old bytes
  TJournal journal(JournalName(opened.place().name, IdentityOf(opened.place().st)));
  // Held from the journal's first byte to its removal: a signal that can be
  // held off neither leaves a journal of a run that did not fail nor cuts
  // the write in two.
  THoldSignals hold;
  bool tail_written = false;
  bool touched = false;  // an old byte may have been overwritten
  for (TSaveStep step : kInPlaceSteps) {
    int error = 0;
    switch (step) {
      case TSaveStep::kWriteJournal:
        error = journal.Write(opened.place(), old);
        break;
      case TSaveStep::kFlushJournal:
        error = journal.Publish();
        break;
      case TSaveStep::kProveRoom:
        error = ProveRoom(fd, text, old.size(), tail_written, hold);
        break;
      case TSaveStep::kOverwrite:
        if (hold.EndingSignalWaits()) {
          // The run is ending: the old bytes stay, and the signal acts when
          // it is let through.
          if (tail_written) CutAt(fd, static_cast<off_t>(old.size()));
          journal.Remove();
          throw EWriteError();  // only where the signal did not end the run after all
        }
        touched = true;
        // Cut first, then write: a program that ignores the lock and cuts
        // or grows the file between the two steps is then overwritten whole
        // rather than leaving a tail of zeros or old bytes behind the text.
        if (size < old.size() && !CutAt(fd, static_cast<off_t>(size))) error = errno;
        else if (!WriteAllAt(fd, text.data(), tail_written ? kept : size, 0)) error = errno;
        break;
      case TSaveStep::kFlushDocument:
        if (!Flush(fd)) error = errno;
        break;
      case TSaveStep::kRemoveJournal:
        error = journal.Remove();
        break;
      default:
        break;
    }
    if (error == 0) continue;
    TSaveNext next = NextAfter(step, FaultOf(error));
    if (next.kind == TNextKind::kFail) {
      if (tail_written && !touched) CutAt(fd, static_cast<off_t>(old.size()));
      journal.Remove();
    }
    if (next.kind == TNextKind::kPutBack) {
      // Partway: the old bytes go back over what was written, and the file
      // is cut to their size where it has another (a longer new text left
      // its end behind them). Where the file was cut, the room it gave up
      // is taken again: on a disk that filled meanwhile that can fail, and
      // the report then names the journal.
      struct stat now;
      const bool resized = ::fstat(fd, &now) != 0 || now.st_size != static_cast<off_t>(old.size());
      if (WriteAllAt(fd, old.data(), old.size(), 0) && (!resized || CutAt(fd, static_cast<off_t>(old.size()))) &&
          Flush(fd)) {
        journal.Remove();
      } else {
        next = NextAfter(TSaveStep::kPutBack, FaultOf(errno));
      }
    }
    Raise(next.error, path, journal.path());
  }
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
  if (temp.fd.get() < 0) Raise(NextAfter(TSaveStep::kCreateNew, FaultOf(temp.error)).error, path, {});
  TRemoveTemp remove{folder, temp.name, guard};
  TFdSink sink(temp.fd.get());
  produce(sink);
  if (!Flush(temp.fd.get()) || ::close(temp.fd.Release()) != 0)
    Raise(NextAfter(TSaveStep::kFlushTemp, FaultOf(errno)).error, path, {});
  {
    THoldSignals hold;
    // A signal that came while the text was written ends the run here,
    // before the rename: the new file goes, nothing is made at the name.
    if (hold.EndingSignalWaits()) {
      remove.Remove();
    } else {
      const int error = Rename(folder, temp.name, place.name, false);
      if (error != 0) Raise(NextAfter(TSaveStep::kRenameNew, FaultOf(error)).error, path, {});
      remove.armed = false;
      remove.Remove();
      if (!FlushFolder(folder)) Raise(NextAfter(TSaveStep::kFlushFolder, FaultOf(errno)).error, path, {});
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
    // The walk's answer stands: a second lookup by the system here could
    // follow a link made since the walk looked.
    if (place.error == ENOENT || place.error == ENOTDIR) return nullptr;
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

  // The road, from the facts known now; the facts learnt by trying (the
  // new file refused, what the document has not given to it, the rename
  // refused) are set as they are learnt, and the road asked for again.
  TSaveFacts facts = FactsOf(place, st);
  const std::string journal = FindJournal(place, st);
  facts.journal_found = !journal.empty();
  TSaveRoad road = ChooseSaveRoad(facts);
  TTempFileGuard guard;
  TTempFile temp;
  if (road.kind == TRoadKind::kReplace) {
    temp = CreateTemp(folder, place.name, ".linkfix-", 0600, &guard);
    if (temp.fd.get() < 0) {
      const TSaveNext next = NextAfter(TSaveStep::kCreateTemp, FaultOf(temp.error));
      if (next.kind != TNextKind::kWriteInPlace) Raise(next.error, path, {});
      facts.folder_refuses_new_file = true;
      road = ChooseSaveRoad(facts);
    } else if (!GiveWhatTheDocumentHas(opened->fd(), temp.fd.get(), st)) {
      const TSaveNext next = NextAfter(TSaveStep::kGiveAttributes, FaultOf(errno));
      ::unlinkat(folder, temp.name.c_str(), 0);
      guard.Disarm();
      if (next.kind != TNextKind::kWriteInPlace) Raise(next.error, path, {});
      facts.cannot_give_what_it_has = true;
      road = ChooseSaveRoad(facts);
    }
  }
  if (road.kind == TRoadKind::kRefuse) Raise(road.error, path, journal);
  if (road.kind == TRoadKind::kInPlace) {
    WriteInPlace(*opened, doc.get(), produce);
    return;
  }

  // From here on a failure removes the new file and leaves the document.
  TRemoveTemp remove{folder, temp.name, guard};
  TFdSink sink(temp.fd.get());
  produce(sink);
  // Writing cleared the set-user-ID and set-group-ID bits (for all but
  // root), and took away a capability attribute.
  if (!CopyAttributes(opened->fd(), temp.fd.get()) || !GiveMode(temp.fd.get(), st))
    Raise(NextAfter(TSaveStep::kWriteTemp, TSaveFault::kAccessRefused).error, path, {});
  if (!Flush(temp.fd.get()) || ::close(temp.fd.Release()) != 0)
    Raise(NextAfter(TSaveStep::kFlushTemp, FaultOf(errno)).error, path, {});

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
  if (error == EINTR) throw EFCreateError(path);  // only where the signal did not end the run after all
  if (error == 0) {
    if (!FlushFolder(folder)) Raise(NextAfter(TSaveStep::kFlushFolder, FaultOf(errno)).error, path, {});
    return;
  }
  const TSaveNext next = NextAfter(TSaveStep::kRename, FaultOf(error));
  if (next.kind != TNextKind::kWriteInPlace) Raise(next.error, path, {});
  facts.rename_refused = true;
  if (ChooseSaveRoad(facts).kind != TRoadKind::kInPlace) Raise(next.error, path, {});
  WriteInPlace(*opened, doc.get(), produce);
}

}  // namespace linkfix
