/* Preloaded into linkfix by the fault-injection tests: faults of the system
   and of other programs at the moments that matter to the save into the
   document itself. The document is LINKFIX_DOC, known by its file identity
   (taken when the program starts), so it is recognised whatever name or
   descriptor the program reaches it by.
   - LINKFIX_FAIL=CALL:ERRNO:FIRST:COUNT: calls of CALL (write: write and
     pwrite; ftruncate; fsync; fallocate) on the document fail with ERRNO,
     from the FIRST-th on, COUNT of them (0: all); CALL dirsync: the
     flushes (fsync) of folders, whichever; CALL jsync: the flushes of
     the partial copies of journals (.linkfix-part-), whichever; CALL rename: the renames of
     a file over the document's name (the system refusing to put the new
     file there).
   - LINKFIX_SIGNAL=SIGNO:WHERE: the program sends itself SIGNO
       write   after the first half of its first write into the document,
           which comes back short (writeN: of its N-th write into it);
       twriteN after its N-th write into a hidden new file (.NAME.linkfix-),
           whichever document's;
       check   at its first look at the document's name after it closed
           its hidden new file (the check before the rename);
       rename  as it renames a file (its new file over the document);
       fsync   at its first flush of the document, before it;
       jsync   at its first flush of a journal's partial copy, before it.
   - LINKFIX_MAP_EDIT=1: another program's edits through a shared writable
     mapping: one as the program opens the document for reading (byte 1
     becomes 'A'), one as it opens it for writing (byte 2 becomes 'B'). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static dev_t doc_dev;
static ino_t doc_ino;
static int doc_known;
static const char *doc_base;

static char fail_call[32];
static int fail_errno, fail_first, fail_count;
static int signal_number;
static char signal_where[16];
static int map_edit;

__attribute__((constructor)) static void setup(void) {
  const char *doc = getenv("LINKFIX_DOC");
  struct stat st;
  if (doc && stat(doc, &st) == 0) {
    doc_dev = st.st_dev;
    doc_ino = st.st_ino;
    doc_known = 1;
  }
  if (doc) doc_base = strrchr(doc, '/') ? strrchr(doc, '/') + 1 : doc;
  const char *fail = getenv("LINKFIX_FAIL");
  if (fail) sscanf(fail, "%31[^:]:%d:%d:%d", fail_call, &fail_errno, &fail_first, &fail_count);
  const char *sig = getenv("LINKFIX_SIGNAL");
  if (sig) sscanf(sig, "%d:%15s", &signal_number, signal_where);
  map_edit = getenv("LINKFIX_MAP_EDIT") != NULL;
}

/* The next definition of a function, as a pointer of its own type. */
static void real_into(void *out, const char *name) {
  void *sym = dlsym(RTLD_NEXT, name);
  memcpy(out, &sym, sizeof sym);
}
#define REAL(type, var, name) \
  type var;                   \
  real_into(&var, name)

static int is_doc(int fd) {
  struct stat st;
  return doc_known && fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == doc_dev && st.st_ino == doc_ino;
}

/* Whether fd is a hidden new file of the save. */
static int is_temp(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = 0;
  return strstr(target, ".linkfix-") != NULL;
}

/* Whether this call on fd is one to fail. */
static int failing(const char *call, int fd) {
  static int seen;
  if (fail_call[0] == 0 || strcmp(call, fail_call) != 0 || !is_doc(fd)) return 0;
  ++seen;
  if (seen < fail_first || (fail_count > 0 && seen >= fail_first + fail_count)) return 0;
  errno = fail_errno;
  return 1;
}

static int signal_sent;
static void send_signal(const char *where) {
  if (signal_number == 0 || signal_sent || strcmp(where, signal_where) != 0) return;
  signal_sent = 1;
  kill(getpid(), signal_number);
}

/* ---- Writes ---- */

typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);

/* The system's own write or pwrite of `n` bytes. */
static ssize_t real_write(const char *name, int fd, const void *buf, size_t n, off_t at, int positioned) {
  if (positioned) {
    REAL(pwrite_fn, f, name);
    return f(fd, buf, n, at);
  }
  REAL(write_fn, f, name);
  return f(fd, buf, n);
}

static ssize_t shim_write(const char *name, int fd, const void *buf, size_t n, off_t at, int positioned) {
  if (failing("write", fd)) {
    /* As a device that fails partway: half of it lands first. */
    int saved = errno;
    if (real_write(name, fd, buf, n / 2, at, positioned) < 0) {}
    errno = saved;
    return -1;
  }
  static int temp_writes;
  if (signal_number && !signal_sent && strncmp(signal_where, "twrite", 6) == 0 && is_temp(fd) &&
      ++temp_writes >= (signal_where[6] ? atoi(signal_where + 6) : 1)) {
    ssize_t r = real_write(name, fd, buf, n, at, positioned);
    send_signal(signal_where);
    return r;
  }
  static int doc_writes;
  if (signal_number && !signal_sent && strncmp(signal_where, "write", 5) == 0 && n > 1 && is_doc(fd) &&
      ++doc_writes >= (signal_where[5] ? atoi(signal_where + 5) : 1)) {
    n /= 2;
    ssize_t r = real_write(name, fd, buf, n, at, positioned);
    send_signal(signal_where);
    return r;
  }
  return real_write(name, fd, buf, n, at, positioned);
}

ssize_t write(int fd, const void *buf, size_t n) { return shim_write("write", fd, buf, n, 0, 0); }
ssize_t pwrite(int fd, const void *buf, size_t n, off_t at) { return shim_write("pwrite", fd, buf, n, at, 1); }
ssize_t pwrite64(int fd, const void *buf, size_t n, off_t at) { return shim_write("pwrite64", fd, buf, n, at, 1); }

typedef int (*truncate_fn)(int, off_t);
int ftruncate(int fd, off_t size) {
  if (failing("ftruncate", fd)) return -1;
  REAL(truncate_fn, f, "ftruncate");
  return f(fd, size);
}
int ftruncate64(int fd, off_t size) {
  if (failing("ftruncate", fd)) return -1;
  REAL(truncate_fn, f, "ftruncate64");
  return f(fd, size);
}

/* Whether this flush of a folder is one to fail ("dirsync"). */
static int failing_folder(int fd) {
  static int seen;
  struct stat st;
  if (strcmp(fail_call, "dirsync") != 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  ++seen;
  if (seen < fail_first || (fail_count > 0 && seen >= fail_first + fail_count)) return 0;
  errno = fail_errno;
  return 1;
}

/* Whether this flush of a journal's partial copy is one to fail ("jsync"). */
static int failing_journal(int fd) {
  static int seen;
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = 0;
  if (strstr(target, ".linkfix-part-") == NULL) return 0;
  send_signal("jsync");
  if (strcmp(fail_call, "jsync") != 0) return 0;
  ++seen;
  if (seen < fail_first || (fail_count > 0 && seen >= fail_first + fail_count)) return 0;
  errno = fail_errno;
  return 1;
}

typedef int (*fsync_fn)(int);
int fsync(int fd) {
  if (is_doc(fd)) send_signal("fsync");
  if (failing("fsync", fd) || failing_folder(fd) || failing_journal(fd)) return -1;
  REAL(fsync_fn, f, "fsync");
  return f(fd);
}
int fdatasync(int fd) {
  if (failing("fsync", fd)) return -1;
  REAL(fsync_fn, f, "fdatasync");
  return f(fd);
}

typedef int (*fallocate_fn)(int, int, off_t, off_t);
int fallocate(int fd, int mode, off_t at, off_t n) {
  if (failing("fallocate", fd)) return -1;
  REAL(fallocate_fn, f, "fallocate");
  return f(fd, mode, at, n);
}
int fallocate64(int fd, int mode, off_t at, off_t n) {
  if (failing("fallocate", fd)) return -1;
  REAL(fallocate_fn, f, "fallocate64");
  return f(fd, mode, at, n);
}

/* ---- The hidden file's close, the check, the rename ---- */

static int temp_closed;

typedef int (*close_fn)(int);
int close(int fd) {
  if (signal_number && !temp_closed) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) {
      target[n] = 0;
      if (strstr(target, ".linkfix-") != NULL) temp_closed = 1;
    }
  }
  REAL(close_fn, f, "close");
  return f(fd);
}

typedef int (*fstatat_fn)(int, const char *, void *, int);
static int shim_fstatat(const char *name, int dir, const char *path, void *st, int flags) {
  if (temp_closed && doc_base && strcmp(path, doc_base) == 0) send_signal("check");
  REAL(fstatat_fn, f, name);
  return f(dir, path, st, flags);
}
int fstatat(int dir, const char *path, struct stat *st, int flags) {
  return shim_fstatat("fstatat", dir, path, st, flags);
}
int fstatat64(int dir, const char *path, struct stat64 *st, int flags) {
  return shim_fstatat("fstatat64", dir, path, st, flags);
}

/* Whether this rename to `to` is one to fail. */
static int failing_rename(const char *to) {
  static int seen;
  if (strcmp(fail_call, "rename") != 0 || doc_base == NULL) return 0;
  const char *base = strrchr(to, '/') ? strrchr(to, '/') + 1 : to;
  if (strcmp(base, doc_base) != 0) return 0;
  ++seen;
  if (seen < fail_first || (fail_count > 0 && seen >= fail_first + fail_count)) return 0;
  errno = fail_errno;
  return 1;
}

typedef int (*renameat_fn)(int, const char *, int, const char *);
int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  send_signal("rename");
  if (failing_rename(to)) return -1;
  REAL(renameat_fn, f, "renameat");
  return f(from_dir, from, to_dir, to);
}
typedef int (*renameat2_fn)(int, const char *, int, const char *, unsigned);
int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
  send_signal("rename");
  if (failing_rename(to)) return -1;
  REAL(renameat2_fn, f, "renameat2");
  return f(from_dir, from, to_dir, to, flags);
}

/* ---- Edits through a shared mapping ---- */

static volatile char *mapping;

static void after_open(int fd, int flags) {
  if (!map_edit || !is_doc(fd)) return;
  if ((flags & O_ACCMODE) == O_RDONLY && mapping == NULL) {
    typedef int (*open_fn)(const char *, int, ...);
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    REAL(open_fn, open_real, "open");
    REAL(close_fn, close_real, "close");
    int rw = open_real(link, O_RDWR);
    void *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, rw, 0);
    close_real(rw);
    if (p == MAP_FAILED) abort();
    mapping = p;
    mapping[1] = 'A';
  } else if ((flags & O_ACCMODE) != O_RDONLY && mapping != NULL) {
    mapping[2] = 'B';
  }
}

static mode_t mode_of(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, unsigned int) : 0;
}

#define OPEN_SHIM(name)                                          \
  int name(const char *path, int flags, ...) {                   \
    va_list ap;                                                  \
    va_start(ap, flags);                                         \
    mode_t mode = mode_of(flags, ap);                            \
    va_end(ap);                                                  \
    typedef int (*fn)(const char *, int, ...);                   \
    REAL(fn, f, #name);                                          \
    int fd = f(path, flags, mode);                               \
    after_open(fd, flags);                                       \
    return fd;                                                   \
  }
#define OPENAT_SHIM(name)                                        \
  int name(int dir, const char *path, int flags, ...) {          \
    va_list ap;                                                  \
    va_start(ap, flags);                                         \
    mode_t mode = mode_of(flags, ap);                            \
    va_end(ap);                                                  \
    typedef int (*fn)(int, const char *, int, ...);              \
    REAL(fn, f, #name);                                          \
    int fd = f(dir, path, flags, mode);                          \
    after_open(fd, flags);                                       \
    return fd;                                                   \
  }

OPEN_SHIM(open)
OPEN_SHIM(open64)
OPENAT_SHIM(openat)
OPENAT_SHIM(openat64)
