/* Preloaded into linkfix by the fault-injection tests, as another program
   acting at the worst moment:
   - LINKFIX_VANISH: removes the named file just before the program opens it
     for reading (between the existence test and the open);
   - LINKFIX_CHANGE: rewrites the named file with "[theirs]" just before the
     program first opens it for writing (between the load and the save). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

static void *next_symbol(const char *name) { return dlsym(RTLD_NEXT, name); }

/* The program may open the file by its name relative to its folder: then
   the last part of the path is what it passes. */
static void vanish(int dir, const char *path, int flags) {
  const char *target = getenv("LINKFIX_VANISH");
  if (!target || (flags & O_ACCMODE) != O_RDONLY || (flags & (O_PATH | O_DIRECTORY))) return;
  const char *last = strrchr(target, '/');
  if (strcmp(path, target) == 0 || (dir != AT_FDCWD && last && strcmp(path, last + 1) == 0)) unlink(target);
}

static int change_done;

static void change(int dir, const char *path, int flags) {
  const char *target = getenv("LINKFIX_CHANGE");
  if (!target || change_done || (flags & O_ACCMODE) == O_RDONLY) return;
  const char *last = strrchr(target, '/');
  if (strcmp(path, target) != 0 && !(dir != AT_FDCWD && last && strcmp(path, last + 1) == 0)) return;
  change_done = 1;
  open_fn real;
  void *sym = dlsym(RTLD_NEXT, "open");
  memcpy(&real, &sym, sizeof real);
  int fd = real(target, O_WRONLY | O_TRUNC, 0);
  if (fd >= 0) {
    if (write(fd, "[theirs]\r\n", 10) != 10) abort();
    close(fd);
  }
}

static mode_t mode_of(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, unsigned int) : 0;
}

#define OPEN_SHIM(name)                                  \
  int name(const char *path, int flags, ...) {           \
    va_list ap;                                          \
    va_start(ap, flags);                                 \
    mode_t mode = mode_of(flags, ap);                    \
    va_end(ap);                                          \
    vanish(AT_FDCWD, path, flags);                       \
    change(AT_FDCWD, path, flags);                       \
    open_fn real;                                        \
    void *sym = next_symbol(#name);                      \
    memcpy(&real, &sym, sizeof real);                    \
    return real(path, flags, mode);                      \
  }
#define OPENAT_SHIM(name)                                \
  int name(int dir, const char *path, int flags, ...) {  \
    va_list ap;                                          \
    va_start(ap, flags);                                 \
    mode_t mode = mode_of(flags, ap);                    \
    va_end(ap);                                          \
    vanish(dir, path, flags);                            \
    change(dir, path, flags);                            \
    openat_fn real;                                      \
    void *sym = next_symbol(#name);                      \
    memcpy(&real, &sym, sizeof real);                    \
    return real(dir, path, flags, mode);                 \
  }

OPEN_SHIM(open)
OPEN_SHIM(open64)
OPENAT_SHIM(openat)
OPENAT_SHIM(openat64)
