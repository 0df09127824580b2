/* Preloaded into linkfix by the fault-injection tests: removes the file
   named by LINKFIX_VANISH just before the program opens it for reading, as
   another program might between the existence test and the open. */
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
    openat_fn real;                                      \
    void *sym = next_symbol(#name);                      \
    memcpy(&real, &sym, sizeof real);                    \
    return real(dir, path, flags, mode);                 \
  }

OPEN_SHIM(open)
OPEN_SHIM(open64)
OPENAT_SHIM(openat)
OPENAT_SHIM(openat64)
