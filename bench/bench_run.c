/* Times commands in interleaved rounds: each round runs every command once,
 * in turn, each after its own preparation (not timed), so that a machine
 * busier in one moment than another weighs on all of them alike. Prints
 * one line a command: its name, the median of its wall times in seconds,
 * and its largest peak memory in KiB (the child's, from the system).
 * Usage: bench_run ROUNDS PREPARE NAME COMMAND [NAME COMMAND ...]
 * PREPARE and each COMMAND are split at spaces (no quoting). In a COMMAND,
 * ">FILE" sends standard output to FILE (else it goes to /dev/null), and
 * "@LIST" stands for the lines of the file LIST, each one argument.
 * PREPARE runs through /bin/sh; "-" for none. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxArgs = 4096 };

typedef struct {
  char* argv[kMaxArgs];
  const char* out;
} command;

static void parse(const char* text, command* c) {
  char* copy = strdup(text);
  int n = 0;
  c->out = "/dev/null";
  for (char* word = strtok(copy, " "); word; word = strtok(NULL, " ")) {
    if (word[0] == '>') {
      c->out = word + 1;
    } else if (word[0] == '@') {
      FILE* list = fopen(word + 1, "r");
      if (!list) { perror(word + 1); exit(2); }
      char line[4096];
      while (fgets(line, sizeof line, list) && n < kMaxArgs - 1) {
        line[strcspn(line, "\n")] = 0;
        c->argv[n++] = strdup(line);
      }
      fclose(list);
    } else if (n < kMaxArgs - 1) {
      c->argv[n++] = word;
    }
  }
  c->argv[n] = NULL;
}

/* Wall seconds of one run; its peak memory (KiB) into *peak. */
static double run(const command* c, long* peak, long* faults) {
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(c->out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(null, 2);
    execvp(c->argv[0], c->argv);
    _exit(127);
  }
  int status;
  struct rusage usage;
  wait4(pid, &status, 0, &usage);
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 2) {
    fprintf(stderr, "bench_run: %s ended with status %d\n", c->argv[0], status);
    exit(1);
  }
  *peak = usage.ru_maxrss;
  *faults = usage.ru_minflt + usage.ru_majflt;
  return (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static int by_count(const void* a, const void* b) {
  long x = *(const long*)a, y = *(const long*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc < 5 || argc % 2 == 0) {
    fprintf(stderr, "usage: bench_run ROUNDS PREPARE NAME COMMAND [NAME COMMAND ...]\n");
    return 2;
  }
  int rounds = atoi(argv[1]);
  const char* prepare = strcmp(argv[2], "-") ? argv[2] : NULL;
  int count = (argc - 3) / 2;
  command* commands = calloc((size_t)count, sizeof *commands);
  double* times = calloc((size_t)(count * rounds), sizeof *times);
  long* peaks = calloc((size_t)count, sizeof *peaks);
  long* faults = calloc((size_t)(count * rounds), sizeof *faults);
  for (int i = 0; i < count; ++i) parse(argv[4 + 2 * i], &commands[i]);
  /* Each round begins with the next command, so that no command always
   * follows the same one. */
  for (int r = 0; r < rounds; ++r)
    for (int k = 0; k < count; ++k) {
      const int i = (r + k) % count;
      if (prepare && system(prepare) != 0) { fprintf(stderr, "bench_run: the preparation failed\n"); return 1; }
      long peak = 0;
      times[i * rounds + r] = run(&commands[i], &peak, &faults[i * rounds + r]);
      if (peak > peaks[i]) peaks[i] = peak;
    }
  for (int i = 0; i < count; ++i) {
    qsort(times + i * rounds, (size_t)rounds, sizeof *times, by_value);
    qsort(faults + i * rounds, (size_t)rounds, sizeof *faults, by_count);
    printf("%s %.6f %ld %ld\n", argv[3 + 2 * i], times[i * rounds + rounds / 2], peaks[i],
           faults[i * rounds + rounds / 2]);
  }
  return 0;
}
