/* The floor of a load and save: the least a correct program must do to read
 * a document and save it over itself. Reads the whole file into one buffer
 * (huge pages where the system gives them), finds every line end with SSE2,
 * writes the bytes to a new file in the document's folder, flushes it,
 * renames it over the document and flushes the folder.
 * Usage: floor DOCUMENT */
#define _GNU_SOURCE
#include <emmintrin.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static void fail(const char* what) {
  perror(what);
  exit(2);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* path = argv[1];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open");
  struct stat st;
  if (fstat(fd, &st) != 0) fail("fstat");
  /* A mapping of its own, aligned to a huge page (asked for one more and
   * its start moved up), so that the system can back it with huge pages. */
  const size_t huge = (size_t)2 << 20;
  size_t size = (size_t)st.st_size, room = (size + 16 + huge - 1) & ~(huge - 1);
  char* raw = mmap(NULL, room + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) fail("mmap");
  char* bytes = (char*)(((uintptr_t)raw + huge - 1) & ~(uintptr_t)(huge - 1));
  madvise(bytes, room, MADV_HUGEPAGE);
  /* In pieces of a megabyte: one read of the whole file, faulting its
   * pages in from inside the copy, took half as long again here. */
  for (size_t got = 0; got < size;) {
    size_t piece = size - got < ((size_t)1 << 20) ? size - got : (size_t)1 << 20;
    ssize_t n = read(fd, bytes + got, piece);
    if (n <= 0) fail("read");
    got += (size_t)n;
  }
  close(fd);

  /* Every line end, sixteen bytes at a time (the buffer's tail is zeros). */
  size_t lines = 0;
  const __m128i lf = _mm_set1_epi8('\n');
  for (size_t i = 0; i < size; i += 16) {
    __m128i block = _mm_loadu_si128((const __m128i*)(bytes + i));
    unsigned mask = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(block, lf));
    lines += (size_t)__builtin_popcount(mask);
  }

  char* copy = strdup(path);
  const char* folder = dirname(copy);
  char temp[4096];
  snprintf(temp, sizeof temp, "%s/.floor-XXXXXX", folder);
  int out = mkostemp(temp, O_CLOEXEC);
  if (out < 0) fail("mkostemp");
  for (size_t put = 0; put < size;) {
    ssize_t n = write(out, bytes + put, size - put);
    if (n <= 0) fail("write");
    put += (size_t)n;
  }
  if (fsync(out) != 0) fail("fsync");
  close(out);
  if (rename(temp, path) != 0) fail("rename");
  int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0) fail("fsync folder");
  close(dir);
  return lines == SIZE_MAX;  /* the count used, so that the scan stays */
}
