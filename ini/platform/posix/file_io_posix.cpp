// The document file on POSIX systems.
//
// The load finds the file by walking the path itself (following symbolic
// links hop by hop, by the kernel's rule for links in sticky world-writable
// folders whatever the system's setting; procfs's own links, which may
// lead into another mount namespace, the system follows) and keeps the
// folder it found the file in, as a descriptor, with the file's name there.
// The save works relative to that folder only, so it reaches the file the
// load read and no other, whatever the path's length.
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
// (ini/save_policy.h), and one sequence walks them for every system
// (RunSave, ini/save_steps.h): this file gathers the facts (TSaveFacts) and
// gives the sequence its primitives (TPosixSaveFiles), each a system call or
// a few that belong together, every failure as a TSaveFault with its errno.
// It holds no order of steps of its own.
//
// What the primitives do here:
//   - the new file beside the document (.NAME.linkfix-XXXXXX) is made with
//     O_EXCL and O_NOFOLLOW; for a replacement with mode 0600, and given the
//     document's owner, extended attributes and mode before any text, and
//     the mode again after it (writing clears the set-user-ID and
//     set-group-ID bits); for a new document with mode 0666, from which the
//     system takes away what the umask or the folder's default access list
//     says, as for any program's new file (never opened over an existing
//     file, so the kernel's protected_regular rule is met by construction);
//     every signal that would end the run removes it (TTempFileGuard);
//   - the rename is renameat, or renameat2 with RENAME_NOREPLACE (a link and
//     an unlink where the file system has not that) for a new document and
//     for a journal's name;
//   - the journal's places: beside the document, the user's private folder
//     (PrivateFolder), the folder for temporary files (SharedFolder), each
//     only as files of the user's own;
//   - the room: the file system's kind from fstatfs, fallocate with
//     FALLOC_FL_KEEP_SIZE;
//   - held signals: every signal that can be held off (THoldSignals).
// The load's snapshot keeps every old byte for a write in place; the
// sequence writes the journal from it and puts the old bytes back from it.

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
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
#include "ini/platform/posix/file_system_kind.h"
#include "ini/platform/posix/signals_posix.h"
#include "ini/save_mark.h"
#include "ini/save_policy.h"
#include "ini/save_steps.h"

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
  TFd folder;  // open for reading where the walk could, else O_PATH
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
  // The name is a mount point (bind-mounted into place), as the load saw it.
  bool mount_root = false;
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

// Whether the folder lies in procfs, whose links (/proc/PID/root,
// /proc/PID/cwd, /proc/PID/fd/N) are the kernel's own: their text may name
// a place in another mount namespace (reading as "/" for a container's
// root), or no place at all, so only the system can follow them to where
// they truly lead.
bool InProcfs(int folder) {
  struct statfs fs;
  return ::fstatfs(folder, &fs) == 0 && fs.f_type == 0x9fa0;
}

// The folder at `folder` from base in one call, where no link lies on the
// way: the walk below would take the same steps there, a call for each
// name. -1 where there is one (or anything else keeps the call from it,
// or the system lacks the call), and the walk then goes name by name.
// Opened for reading where the folder lets the run read it, so that the
// save can flush it through this descriptor (FlushFolder).
int OpenFolderWithoutLinks(int base, const std::string& folder) {
  static bool lacking = false;
  if (lacking) return -1;
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, base, folder.c_str(), &how, sizeof how);
  if (fd < 0 && errno == EACCES) {
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    fd = ::syscall(SYS_openat2, base, folder.c_str(), &how, sizeof how);
  }
  if (fd < 0 && errno == ENOSYS) lacking = true;
  return static_cast<int>(fd);
}

// Opens the folder part of a path relative to base, one name at a time, so
// that a link inside the path meets the same rule as the last one; the
// system resolves each link's own target text, one hop at a time, but for
// a link in procfs, which it follows itself.
// `links` counts the links followed in the whole walk, which the system
// limits to 40.
int OpenFolder(int base, const std::string& folder, int& links) {
  if (const int fd = OpenFolderWithoutLinks(base, folder); fd >= 0) return fd;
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
    if (part == ".") continue;  // the folder it is in
    // A folder that is no link opens as it is: one call, and the look at
    // what the name is only where it is something else.
    TFd folder_there(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder_there.get() >= 0) {
      at = std::move(folder_there);
      continue;
    }
    if (errno != ENOTDIR && errno != ELOOP) return -1;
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
      if (InProcfs(at.get())) {
        TFd next(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (next.get() < 0) return -1;
        at = std::move(next);
        continue;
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
    // No link and no folder (or a folder made there since the open failed).
    errno = ENOTDIR;
    return -1;
  }
  return at.Release();
}

// Whether a link in procfs with this target names no path: /proc/<pid>/fd/N
// of a pipe, a memory file or a deleted file (pipe:[...], /memfd:...
// (deleted), /old/path (deleted)).
bool NamesNoPath(std::string_view target) {
  constexpr std::string_view kDeleted = " (deleted)";
  return target.empty() || target[0] != '/' || target.rfind("/memfd:", 0) == 0 ||
         (target.size() >= kDeleted.size() && target.substr(target.size() - kDeleted.size()) == kDeleted);
}

// Follows `rest` from `base` (none: the current folder), and each symbolic
// link at its end, hop by hop, as the system would; a dangling link leads
// to the name it points at. A link in procfs at the end is the kernel's:
// where its text names no path, or leads elsewhere than the system follows
// it (another mount namespace's file), the place is that link, followed by
// the system alone; only where the text leads to the very file does the
// walk go on by the text, so that the file keeps a name of its own.
TPlace Walk(std::string rest, TFd base, int links) {
  TPlace place;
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
    if (InProcfs(place.folder.get())) {
      struct stat real;
      if (::fstatat(place.folder.get(), place.name.c_str(), &real, 0) != 0) {
        place.error = errno;
        return place;
      }
      if (!NamesNoPath(rest)) {
        TFd from(::openat(place.folder.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        TPlace by_text = Walk(rest, std::move(from), links + 1);
        if (by_text.error == 0 && !by_text.by_system && SameFile(by_text.st, real)) return by_text;
      }
      place.st = real;
      place.by_system = true;
      return place;
    }
    base = std::move(place.folder);
  }
}

TPlace Locate(const std::string& path) { return Walk(path, TFd(), 0); }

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
      if (n < 0) throw EFOpenError(path, errno);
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

// Reads size bytes from the start of fd into fresh memory (a journal, to
// put its bytes back); none where the file ends early or cannot be read.
std::unique_ptr<char[]> ReadWhole(int fd, std::size_t size) {
  std::unique_ptr<char[]> bytes(new char[size == 0 ? 1 : size]);
  for (std::size_t at = 0; at < size;) {
    ssize_t n = ::pread(fd, bytes.get() + at, size - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    at += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Whether the system would refuse to rename over the document because it
// sits in a sticky folder and belongs neither to the user nor to the
// folder's owner (root is not refused).
bool StickyRefuses(int folder, const struct stat& doc) {
  // The user's own document, or root: the folder need not be looked at.
  const uid_t me = ::geteuid();
  if (me == 0 || me == doc.st_uid) return false;
  struct stat dir;
  if (::fstat(folder, &dir) != 0 || (dir.st_mode & S_ISVTX) == 0) return false;
  return me != dir.st_uid;
}

// The facts of the road table that the document's state tells: `doc` is
// its state now (at the load: as loaded). Whether the name is a mount point
// is the load's look: one mounted there since leads the name to another
// file, which the checks refuse, and one mounted over the file itself
// refuses the rename, which turns the road to in place as this fact would.
TSaveFacts FactsOf(const TPlace& place, const struct stat& doc) {
  TSaveFacts facts;
  facts.reached_by_system = place.by_system;
  facts.hard_links = doc.st_nlink > 1;
  facts.mount_point = !place.by_system && place.mount_root;
  facts.sticky_refuses = !place.by_system && StickyRefuses(place.folder.get(), doc);
  return facts;
}

// The process's id, asked of the system once a process and not at every
// look at a watch: fork's handler in the child makes the child ask anew.
std::atomic<pid_t> g_pid{0};
pid_t ProcessId() {
  static const bool told_of_forks =
      ::pthread_atfork(nullptr, nullptr, +[] { g_pid.store(0, std::memory_order_relaxed); }) == 0;
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  pid = ::getpid();
  if (told_of_forks) g_pid.store(pid, std::memory_order_relaxed);
  return pid;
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
    if (pid_ != ProcessId()) {
      fd_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      pid_ = ProcessId();
      entries_.clear();
      // The process's folder in procfs by the number /proc/self leads to
      // (procfs's own, which in another namespace is not getpid's): the
      // system then follows no link of its own to reach each file.
      char number[32];
      const ssize_t n = ::readlink("/proc/self", number, sizeof number);
      fds_ = n > 0 && static_cast<std::size_t>(n) < sizeof number
                 ? "/proc/" + std::string(number, static_cast<std::size_t>(n)) + "/fd/"
                 : "/proc/self/fd/";
    }
    if (fd_.get() < 0) return -1;
    // What is heard before the watch is set is not this entry's: it could
    // be told to it only where another live entry shares its watch
    // descriptor. With none live, what waits is of removed watches, whose
    // descriptors the system does not hand out again soon (it counts them
    // up), and the next look drains it.
    for (const TEntry& e : entries_)
      if (e.live) {
        Drain();
        break;
      }
    const std::string self = fds_ + std::to_string(fd);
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
      // The system fills the read with every whole event that fits: where
      // room for the largest one was left, nothing more was waiting.
      if (static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof events) return;
    }
  }

  std::mutex mu_;
  TFd fd_;
  pid_t pid_ = 0;
  std::string fds_;  // the folder of the process's descriptors in procfs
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
    if (!heard_ && entry_ >= 0 && pid_ == ProcessId()) heard_ = TWatchHub::Get().Heard(entry_);
    return heard_;
  }
  void Stop() {
    if (entry_ >= 0 && pid_ == ProcessId()) TWatchHub::Get().Remove(entry_);
    entry_ = -1;
  }

 private:
  int entry_;
  pid_t pid_ = ProcessId();  // the hub's entries are the process's own: a child's copy tells nothing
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

  std::string JournalOf(std::uint64_t nonce) const override;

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
  // The same, where `named` is the state of a descriptor the caller has
  // just opened by the name: it tells both where the name leads and the
  // file's times, so no other look is needed.
  void CheckUnchanged(const struct stat& named) const {
    if (!SameFile(named, place_.st) || ChangedFrom(named)) throw EFChangedError(path_);
  }
  // Whether the file was written, cut, grown or had its attributes changed
  // since the load looked at it.
  bool Changed() const {
    struct stat now;
    return ::fstat(fd_.get(), &now) != 0 || ChangedFrom(now);
  }
  // `now`: the loaded file's state now.
  bool ChangedFrom(const struct stat& now) const {
    return watch_.Heard() || now.st_size != place_.st.st_size || !SameTime(now.st_mtim, place_.st.st_mtim) ||
           !SameTime(now.st_ctim, place_.st.st_ctim);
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

// Gives `to` exactly the extended attributes of `from`; false where one
// cannot be read or set. `none` (where given) learns whether `from` had none.
bool CopyAttributes(int from, int to, bool* none = nullptr) {
  auto names = [](int fd, std::vector<char>& list) {
    for (;;) {
      ssize_t n = ::flistxattr(fd, nullptr, 0);
      if (n < 0) return errno == ENOTSUP;  // a file system without them: nothing there
      list.resize(static_cast<std::size_t>(n));
      if (n == 0) return true;  // none: nothing more to ask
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
  if (none != nullptr) *none = wanted.empty();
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
// included) and mode. `no_attributes` learns whether the document had none.
bool GiveWhatTheDocumentHas(int from, int to, const struct stat& doc, bool& no_attributes) {
  // The new file of the document's own user has its owner and group
  // already, mostly: a look costs less than a change of owner, which is
  // made only where the look tells it is needed (and before the attributes,
  // since it takes away a capability attribute).
  struct stat made;
  if (::fstat(to, &made) != 0) return false;
  const bool owner = (made.st_uid == doc.st_uid && made.st_gid == doc.st_gid) ||
                     ::fchown(to, doc.st_uid, doc.st_gid) == 0;
  if (!owner || !CopyAttributes(from, to, &no_attributes) || ::fchmod(to, doc.st_mode & 07777) != 0) return false;
  // The only bit a successful fchmod drops unsaid is set-group-ID (for a
  // group the user is not in): without it, nothing is left to look at.
  if ((doc.st_mode & S_ISGID) == 0) return true;
  return ::fstat(to, &made) == 0 && (made.st_mode & 07777) == (doc.st_mode & 07777) && made.st_uid == doc.st_uid &&
         made.st_gid == doc.st_gid;
}

// Flushes the folder's entries, so that a rename or a removal in it
// survives a crash; false where the flush fails. A folder that cannot be
// opened for reading is not flushed, and that is no failure. `folder` is
// flushed itself where it is open for reading (the walk's, mostly); one
// open only for naming (O_PATH) is opened for reading first.
bool FlushFolder(int folder) {
  int error = 0;
  while (::fsync(folder) != 0)
    if ((error = errno) != EINTR) break;
  if (error == 0) return true;
  if (error != EBADF) return false;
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

TFileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), 0, static_cast<std::uint64_t>(st.st_ino)};
}

// ---- Where journals go ----

// Opens the folder at the absolute `path` from "/", one part at a time and
// never through a link. Every part is root's or the user's, and below the
// first of the user's own every one is the user's: no one else could move
// what lies beneath. A part that anyone may write to counts only when it is
// sticky (as /tmp), where no one else can move what the user made in it.
// A missing part from byte `make_from` of the path on may be made (mode
// 0700), and only in a folder of the user's own: where `make` says so it is
// made, else `makeable` says that the folder is missing but would be made.
// `own` says whether the folder opened is the user's.
TFd OpenOwnPath(const std::string& path, std::size_t make_from, bool make, bool& own, bool& makeable) {
  const uid_t me = ::geteuid();
  own = makeable = false;
  TFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (path.empty() || path[0] != '/' || at.get() < 0 || ::fstat(at.get(), &st) != 0) return TFd();
  own = st.st_uid == me;
  for (std::size_t i = 0; i < path.size();) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i == path.size()) break;
    std::size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(i, end - i);
    if (part == "." || part == "..") return TFd();
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    TFd next(::openat(at.get(), part.c_str(), kFlags));
    if (next.get() < 0 && errno == ENOENT && own && i >= make_from) {
      if (!make) {
        makeable = true;
        return TFd();
      }
      if (::mkdirat(at.get(), part.c_str(), 0700) == 0 || errno == EEXIST) next.Reset(::openat(at.get(), part.c_str(), kFlags));
    }
    if (next.get() < 0 || ::fstat(next.get(), &st) != 0) return TFd();
    const bool mine = st.st_uid == me;
    if ((!mine && (own || st.st_uid != 0)) || ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0))
      return TFd();
    own = mine;
    at = std::move(next);
    i = end;
  }
  return at;
}

// The user's private folder for journals: $XDG_STATE_HOME/linkfix where that
// folder is the user's own (OpenOwnPath), else ~/.local/state/linkfix in the
// home the account database gives the running user (never $HOME, which
// under sudo -E is another user's), the missing parts made with mode 0700
// where `make` says so (the home folder itself never). It is used only
// while it is the user's own and closed to everyone else; none otherwise.
// A $XDG_STATE_HOME that would be made where it says is the place, made or
// not: a look for a journal there never falls back to the home's.
TFd PrivateFolder(bool make) {
  bool makeable = false;
  // None unless the folder is the user's own and closed to everyone else.
  auto own_folder = [&](const std::string& path, std::size_t make_from) {
    bool own = false;
    TFd folder = OpenOwnPath(path, make_from, make, own, makeable);
    struct stat st;
    if (folder.get() < 0 || !own || ::fstat(folder.get(), &st) != 0 || (st.st_mode & 077) != 0) return TFd();
    return folder;
  };
  const char* state = ::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    TFd folder = own_folder(std::string(state) + "/linkfix", 0);
    if (folder.get() >= 0 || makeable) return folder;
  }
  const passwd* user = ::getpwuid(::geteuid());
  if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] != '/') return TFd();
  const std::string home = user->pw_dir;
  return own_folder(home + "/.local/state/linkfix", home.size());
}

// The shared folder for temporary files, the last place for a journal:
// only files made there with O_EXCL and O_NOFOLLOW, and only a journal the
// user owns counts as one.
// The folder the user names for temporary files ($TMPDIR, as every program
// takes it), else /tmp. What counts there is only a file of the user's own,
// made exclusively, so the name changes where a journal may go, not whose
// it is.
TFd SharedFolder() {
  if (const char* named = std::getenv("TMPDIR"); named != nullptr && named[0] == '/') {
    TFd folder(::open(named, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) return folder;
  }
  return TFd(::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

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

// A file of the user's own in `folder` (a journal, or a partial copy of
// one), never through a link.
bool Mine(int folder, const char* name) {
  struct stat st;
  return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// Calls `each` with the name of every file of the user's own in `folder`
// whose name `wanted` takes, until `each` says stop.
template <typename Wanted, typename Each>
void ForEachOwn(int folder, Wanted&& wanted, Each&& each) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir))
    if (wanted(entry->d_name) && Mine(folder, entry->d_name) && !each(entry->d_name)) break;
  ::closedir(dir);
}

// The journal of the save with `nonce` into the document, in any of its
// places and made through any of its names: its path, or empty.
std::string FindJournal(const TPlace& place, const TFileIdentity& id, std::uint64_t nonce) {
  for (int which = 0; which < kJournalPlaces; ++which) {
    const TFd folder = JournalPlace(place, which, false);
    if (folder.get() < 0) continue;
    std::string found;
    ForEachOwn(folder.get(), [&](const char* name) { return IsJournalOf(name, id, nonce); },
               [&](const char* name) {
                 found = name;
                 return false;
               });
    if (!found.empty()) return PathIn(folder.get(), found);
  }
  return {};
}

// Removes the partial copies of journals of the document that runs killed
// while they wrote them left (J6 of ini/save_policy.h): the document was
// never touched by those runs, so the copies are nobody's. Only files of the
// user's own, and only under the partial name with the document's identity.
void RemovePartialJournals(const TPlace& place, const TFileIdentity& id) {
  for (int which = 0; which < kJournalPlaces; ++which) {
    const TFd folder = JournalPlace(place, which, false);
    if (folder.get() < 0) continue;
    bool removed = false;
    ForEachOwn(folder.get(), [&](const char* name) { return IsPartialJournalOf(name, id); },
               [&](const char* name) {
                 removed = ::unlinkat(folder.get(), name, 0) == 0 || removed;
                 return true;
               });
    if (removed) FlushFolder(folder.get());
  }
}

// Whether the regular file `name` in `folder` holds exactly `bytes`, read
// piece by piece so that a large one takes no memory of its size.
bool Holds(int folder, const char* name, std::string_view bytes) {
  TFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) != bytes.size())
    return false;
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  const std::unique_ptr<char[]> piece(new char[kPiece]);
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::pread(fd.get(), piece.get(), std::min(kPiece, bytes.size() - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::memcmp(piece.get(), bytes.data() + at, static_cast<std::size_t>(n)) != 0) return false;
    at += static_cast<std::size_t>(n);
  }
  char beyond;
  return ::pread(fd.get(), &beyond, 1, static_cast<off_t>(bytes.size())) == 0;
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

// Carries out the moves of ini/save_mark.h on the document, for putting an
// interrupted save's old bytes back. Returns 0 or the error.
int Make(int fd, const std::vector<TMarkMove>& moves, std::string_view mark, std::string_view text,
         std::string_view old) {
  for (const TMarkMove& move : moves) {
    bool done = true;
    const auto at = static_cast<std::size_t>(move.begin), n = static_cast<std::size_t>(move.end - move.begin);
    switch (move.kind) {
      case TMarkMove::kWriteMark:
        done = WriteAllAt(fd, mark.data(), mark.size(), 0);
        break;
      case TMarkMove::kWriteNew:
        done = WriteAllAt(fd, text.data() + at, n, static_cast<off_t>(at));
        break;
      case TMarkMove::kWriteOld:
        done = WriteAllAt(fd, old.data() + at, n, static_cast<off_t>(at));
        break;
      case TMarkMove::kCut: {
        // Where the file has that size already, nothing is cut: a device
        // that refuses every cut then still gets its old bytes back.
        struct stat now;
        done = (::fstat(fd, &now) == 0 && now.st_size == static_cast<off_t>(move.begin)) ||
               CutAt(fd, static_cast<off_t>(move.begin));
        break;
      }
      case TMarkMove::kFlush:
        done = Flush(fd);
        break;
    }
    if (!done) return errno != 0 ? errno : EIO;
  }
  return 0;
}

// The save's primitives (ini/save_steps.h) on this system, relative to the
// folder the load found the document in. The sequence of steps is
// RunSave's; each call here is one system call or a few that belong
// together, and says what failed as a TSaveFault with its errno.
class TPosixSaveFiles : public TSaveFiles {
 public:
  // `opened` is the loaded document and `doc` its descriptor open for
  // writing, `st` its state now; none, -1 and none for a document that is
  // not there.
  TPosixSaveFiles(const TPlace& place, const TPosixDocumentFile* opened, int doc, const struct stat* st)
      : place_(place), opened_(opened), doc_(doc) {
    if (st != nullptr) st_ = *st;
  }

  void CheckUnchanged() override {
    if (opened_ != nullptr) opened_->CheckUnchanged();
  }
  TFileResult AllowsSize(std::uint64_t size) override {
    return size <= SIZE_MAX && SizeAllowed(static_cast<std::size_t>(size)) ? Done() : Failed(EFBIG);
  }

  TFileResult CreateBeside() override {
    // A new document gets what any program's new file gets; a replacement
    // is closed to everyone until it has the document's mode.
    temp_ = CreateTemp(place_.folder.get(), place_.name, ".linkfix-", opened_ != nullptr ? 0600 : 0666, &guard_);
    if (temp_.fd.get() < 0) return Failed(temp_.error);
    new_there_ = true;
    return Done();
  }
  TFileResult GiveWhatItHas(bool again) override {
    if (!again)
      return GiveWhatTheDocumentHas(opened_->fd(), temp_.fd.get(), st_, no_attributes_) ? Done() : Failed(errno);
    // Writing takes away only set-ID bits and a capability attribute: with
    // neither on the document, nothing was taken. (An attribute the document
    // gained since is a change the check before the rename refuses.)
    if (no_attributes_ && (st_.st_mode & (S_ISUID | S_ISGID)) == 0) return Done();
    if (CopyAttributes(opened_->fd(), temp_.fd.get()) && GiveMode(temp_.fd.get(), st_)) return Done();
    return TFileResult::Failed(TSaveFault::kAccessRefused, 0);
  }

  int JournalPlaces() override { return kJournalPlaces; }
  std::string JournalPlaceName(int place) override {
    const TFd folder = JournalPlace(place_, place, false);
    return folder.get() < 0 ? std::string() : FolderPath(folder.get());
  }
  TFileResult CreateJournal(int place, const std::string& partial, const std::string& name) override {
    journal_at_ = nullptr;
    journal_fd_.Reset();
    journal_folder_ = JournalPlace(place_, place, true);
    if (journal_folder_.get() < 0) return Failed(ENOENT);
    journal_fd_.Reset(
        ::openat(journal_folder_.get(), partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (journal_fd_.get() < 0) return Failed(errno);
    journal_partial_ = partial;
    journal_name_ = name;
    journal_at_ = &journal_partial_;
    return Done();
  }
  std::string JournalPath() override { return PathIn(journal_folder_.get(), journal_name_); }
  void RemovePartialJournals() override { linkfix::RemovePartialJournals(place_, IdentityOf(place_.st)); }
  void RemoveJournalsHolding(std::string_view bytes) override {
    const TFileIdentity id = IdentityOf(place_.st);
    for (int which = 0; which < kJournalPlaces; ++which) {
      const TFd folder = JournalPlace(place_, which, false);
      if (folder.get() < 0) continue;
      bool removed = false;
      ForEachOwn(folder.get(), [&](const char* name) { return IsSomeJournalOf(name, id); },
                 [&](const char* name) {
                   if (Holds(folder.get(), name, bytes)) removed = ::unlinkat(folder.get(), name, 0) == 0 || removed;
                   return true;
                 });
      if (removed) linkfix::FlushFolder(folder.get());
    }
  }

  TFileResult Write(TFileRole role, const char* data, std::size_t size) override {
    const int fd = role == TFileRole::kNew ? temp_.fd.get() : journal_fd_.get();
    return WriteAll(fd, data, size) ? Done() : Failed(errno);
  }
  TFileResult WriteAt(std::uint64_t offset, const char* data, std::size_t size) override {
    return WriteAllAt(doc_, data, size, static_cast<off_t>(offset)) ? Done() : Failed(errno);
  }
  bool DocumentSize(std::uint64_t& size) override {
    struct stat now;
    if (::fstat(doc_, &now) != 0) return false;
    size = static_cast<std::uint64_t>(now.st_size);
    return true;
  }
  TFileResult Cut(std::uint64_t size) override {
    struct stat now;
    if (::fstat(doc_, &now) == 0 && now.st_size == static_cast<off_t>(size)) return Done();
    return CutAt(doc_, static_cast<off_t>(size)) ? Done() : Failed(errno);
  }
  TFileResult Flush(TFileRole role) override {
    if (role == TFileRole::kDocument) return linkfix::Flush(doc_) ? Done() : Failed(errno);
    TFd& fd = role == TFileRole::kNew ? temp_.fd : journal_fd_;
    return linkfix::Flush(fd.get()) && ::close(fd.Release()) == 0 ? Done() : Failed(errno);
  }
  TFileResult FlushFolder(TFileRole role) override {
    const int folder = role == TFileRole::kJournal ? journal_folder_.get() : place_.folder.get();
    return linkfix::FlushFolder(folder) ? Done() : Failed(errno);
  }
  TFileResult Rename(TFileRole role, bool replace) override {
    if (role == TFileRole::kNew) {
      const int error = linkfix::Rename(place_.folder.get(), temp_.name, place_.name, replace);
      if (error != 0) return Failed(error);
      new_there_ = false;
      guard_.Disarm();
      return Done();
    }
    const int error = linkfix::Rename(journal_folder_.get(), journal_partial_, journal_name_, false);
    if (error != 0) return Failed(error);
    journal_at_ = &journal_name_;
    return Done();
  }
  TFileResult Remove(TFileRole role) override {
    if (role == TFileRole::kNew) {
      if (new_there_) ::unlinkat(place_.folder.get(), temp_.name.c_str(), 0);
      new_there_ = false;
      guard_.Disarm();
      return Done();
    }
    if (journal_at_ == nullptr) return Done();
    journal_fd_.Reset();
    if (::unlinkat(journal_folder_.get(), journal_at_->c_str(), 0) != 0) return Failed(errno);
    linkfix::FlushFolder(journal_folder_.get());
    journal_at_ = nullptr;
    return Done();
  }

  TFileResult FileSystem(TFileSystemKind& kind, std::uint64_t& free_bytes) override {
    struct statfs fs;
    if (::fstatfs(doc_, &fs) != 0) return Failed(errno);
    kind = posix::FileSystemKindOf(static_cast<std::uint32_t>(fs.f_type));
    free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize);
    return Done();
  }
  TFileResult Reserve(std::uint64_t size) override {
    return ::fallocate(doc_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0 ? Done() : Failed(errno);
  }
  int NumberOf(TSaveFault fault) override {
    switch (fault) {
      case TSaveFault::kNoSpace:
        return ENOSPC;
      case TSaveFault::kAccessRefused:
        return EACCES;
      default:
        return EIO;
    }
  }

  void HoldSignals() override { hold_.emplace(); }
  void LetSignalsThrough() override { hold_.reset(); }
  bool EndingSignalWaits() override { return hold_ && hold_->EndingSignalWaits(); }
  std::uint64_t Nonce() override {
    std::random_device random;
    return static_cast<std::uint64_t>(random()) << 32 | random();
  }

 private:
  static TFileResult Done() { return TFileResult::Done(); }
  static TFileResult Failed(int error) {
    if (error == 0) error = EIO;
    return TFileResult::Failed(FaultOf(error), error);
  }

  const TPlace& place_;
  const TPosixDocumentFile* opened_;
  int doc_;
  struct stat st_ {};
  TTempFileGuard guard_;  // removes the new file if a signal ends the run
  TTempFile temp_;
  bool new_there_ = false;
  bool no_attributes_ = false;  // the document had no extended attributes at the first giving
  TFd journal_folder_, journal_fd_;
  std::string journal_partial_, journal_name_;
  const std::string* journal_at_ = nullptr;  // the journal's name now; none: no journal
  std::optional<THoldSignals> hold_;
};

}  // namespace

std::string TPosixDocumentFile::JournalOf(std::uint64_t nonce) const {
  if (place_.folder.get() < 0) return {};
  return FindJournal(place_, IdentityOf(place_.st), nonce);
}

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
      throw EFOpenError(path, EACCES);
    }
    // The walk's answer stands: a second lookup by the system here could
    // follow a link made since the walk looked.
    if (place.error == ENOENT || place.error == ENOTDIR) return nullptr;
    if (place.error != 0) throw EFOpenError(path, place.error);
    if (S_ISDIR(place.st.st_mode)) return nullptr;

    // Non-blocking, so that a FIFO cannot hang the load; it is refused below.
    TFd fd(::openat(place.folder.get(), place.name.c_str(),
                    O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | place.OpenFlags()));
    if (fd.get() < 0) throw EFOpenError(path, errno);
    // What the walk saw there; the look after the watch is set tells of
    // the file opened, which a rename meanwhile may have made another.
    if (!S_ISREG(place.st.st_mode)) throw EFOpenError(path);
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
    // The look at the name also tells whether it is a mount point.
    struct stat st;
    struct statx named;
    if (::fstat(fd.get(), &st) != 0) throw EFOpenError(path);
    if (!S_ISREG(st.st_mode)) throw EFOpenError(path);
    if (::statx(place.folder.get(), place.name.c_str(), place.StatFlags(), STATX_INO, &named) != 0 ||
        makedev(named.stx_dev_major, named.stx_dev_minor) != st.st_dev || named.stx_ino != st.st_ino) {
      if (std::chrono::steady_clock::now() >= deadline) throw EFOpenError(path);
      continue;
    }
    place.st = st;
    place.mount_root = (named.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                       (named.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return std::make_unique<TPosixDocumentFile>(path, std::move(place), std::move(fd), std::move(watch));
  }
}

namespace {

// A marked document and the journal of its save, for a rollback.
class TPosixInterruptedSave : public TInterruptedSave {
 public:
  TPosixInterruptedSave(std::unique_ptr<TDocumentFile> file, const TPosixDocumentFile& doc, TFd folder,
                        std::string name, std::unique_ptr<char[]> journal, std::size_t journal_size, std::string mark)
      : file_(std::move(file)), doc_(doc), folder_(std::move(folder)), name_(std::move(name)),
        journal_(std::move(journal)), journal_size_(journal_size), mark_(std::move(mark)),
        path_(PathIn(folder_.get(), name_)) {}

  std::string_view Document() const override { return doc_.Bytes(); }
  std::string_view Journal() const override { return {journal_.get(), journal_size_}; }
  std::string_view Mark() const override { return mark_; }
  const std::string& JournalPath() const override { return path_; }

  void PutBack() override {
    const TPlace& place = doc_.place();
    TFd fd(::openat(place.folder.get(), place.name.c_str(),
                    O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | place.OpenFlags()));
    if (fd.get() < 0) throw EFCreateError(doc_.path());
    doc_.CheckUnchanged();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !SameFile(st, place.st)) throw EFChangedError(doc_.path());
    {
      THoldSignals hold;
      // The mark whole again first: the head may have been cut or written
      // in part; then the old bytes behind it, the mark's bytes last.
      if (Make(fd.get(), PutBackMoves(journal_size_, true), mark_, {}, Journal()) != 0)
        throw EFDamagedError(path_, doc_.path());
      // The document holds its old bytes and no mark: the journal stops
      // nothing now, so a failed removal is no failure of the run.
      if (::unlinkat(folder_.get(), name_.c_str(), 0) == 0) FlushFolder(folder_.get());
    }
  }

 private:
  std::unique_ptr<TDocumentFile> file_;  // holds the document open and locked
  const TPosixDocumentFile& doc_;
  TFd folder_;
  std::string name_;
  std::unique_ptr<char[]> journal_;
  std::size_t journal_size_;
  std::string mark_, path_;
};

}  // namespace

std::unique_ptr<TInterruptedSave> OpenInterruptedSave(const std::string& path) {
  std::unique_ptr<TDocumentFile> file = OpenDocumentFile(path);
  const auto* doc = dynamic_cast<const TPosixDocumentFile*>(file.get());
  if (doc == nullptr) return nullptr;
  const std::optional<TSaveMark> mark = ReadSaveMark(doc->Bytes());
  if (!mark || !mark->nonce) return nullptr;
  // The journal of this very save: the document's identity and the mark's
  // nonce in its name, a file of the user's own in one of the places.
  const TFileIdentity id = IdentityOf(doc->place().st);
  for (int which = 0; which < kJournalPlaces; ++which) {
    TFd folder = JournalPlace(doc->place(), which, false);
    if (folder.get() < 0) continue;
    std::string name;
    ForEachOwn(folder.get(), [&](const char* entry) { return IsJournalOf(entry, id, *mark->nonce); },
               [&](const char* entry) {
                 name = entry;
                 return false;
               });
    if (name.empty()) continue;
    TFd fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<std::uintmax_t>(st.st_size) > SIZE_MAX)
      return nullptr;
    const auto size = static_cast<std::size_t>(st.st_size);
    std::unique_ptr<char[]> bytes = ReadWhole(fd.get(), size);
    if (!bytes) return nullptr;
    // The mark as the save wrote it: its head names the journal as it did,
    // or, where the head is gone, by the path it has here.
    std::string mark_bytes = MakeSaveMark(mark->journal.empty() ? PathIn(folder.get(), name) : mark->journal,
                                          *mark->nonce);
    return std::make_unique<TPosixInterruptedSave>(std::move(file), *doc, std::move(folder), std::move(name),
                                                   std::move(bytes), size, std::move(mark_bytes));
  }
  return nullptr;
}

void WriteDocumentFile(const std::string& path, const TDocumentFile* opened_file,
                       const std::function<void(TByteSink&)>& produce) {
  if (opened_file == nullptr) {
    TPlace place = Locate(path);
    if (place.refused) throw EFCreateError(path, EACCES);
    if (place.error == 0) {
      // Something is there that the load did not find: a folder cannot be
      // replaced, and a file made since then is not the load's to overwrite.
      if (S_ISREG(place.st.st_mode)) throw EFChangedError(path);
      throw EFCreateError(path, S_ISDIR(place.st.st_mode) ? EISDIR : 0);
    }
    if (place.error != ENOENT || place.folder.get() < 0) throw EFCreateError(path, place.error);
    TPosixSaveFiles files(place, nullptr, -1, nullptr);
    TSaveJob job{path, place.name, {}, {}, {}, {}};
    job.facts.nothing_there = true;
    RunSave(files, std::move(job), produce);
    return;
  }
  const auto* opened = dynamic_cast<const TPosixDocumentFile*>(opened_file);
  if (opened == nullptr) throw EFCreateError(path);
  const TPlace& place = opened->place();

  // Opening the document for writing is the test that it may be replaced
  // (as root it also catches an immutable file).
  TFd doc(::openat(place.folder.get(), place.name.c_str(),
                   O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | place.OpenFlags()));
  if (doc.get() < 0) {
    if (errno == ENOENT || errno == ELOOP) throw EFChangedError(path);
    throw EFCreateError(path, errno);
  }
  struct stat st;
  if (::fstat(doc.get(), &st) != 0) throw EFChangedError(path);
  opened->CheckUnchanged(st);

  // The facts known now; the sequence learns the others by trying. The mark
  // decides (J5 of ini/save_policy.h); the load has refused a marked
  // document already, and the file is unchanged since.
  TSaveJob job{path, place.name, IdentityOf(place.st), opened->Old(), FactsOf(place, st), {}};
  // The loaded bytes are the file's (unchanged, as just checked): its head
  // is read from them.
  if (const auto mark = ReadSaveMark(opened->Old().substr(0, std::min(opened->Old().size(), kSaveMarkSize)))) {
    job.facts.marked = true;
    job.marked_journal = mark->journal.empty() ? path : mark->journal;
  }
  TPosixSaveFiles files(place, opened, doc.get(), &st);
  RunSave(files, std::move(job), produce);
}

}  // namespace linkfix
