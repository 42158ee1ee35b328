// Times whole process runs of several commands, interleaved, and reports each one's wall time
// and peak memory. Interleaving matters on a shared machine: a burst of load from elsewhere
// then hits every command alike instead of whichever happened to run during it.
//
//   spawn_timer [-n RUNS] [-w WARMUP] -- LABEL CMD ARG... ::: LABEL CMD ARG... [::: ...]
//
// An argument "@@FILE" stands for the lines of FILE, one argument each (for 50,000 addresses).
// Children get stdin and stdout from /dev/null and inherit stderr; a run that exits non-zero
// stops the timer with status 1. Output, one line per command, times in milliseconds:
//   LABEL runs=N mean=.. median=.. min=.. p90=.. cpu=.. maxrss_kib=..
// cpu is the mean user + system time of one run, less sensitive to other load than wall time.
// The peak memory is the largest ru_maxrss that wait4 reported over the command's runs.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

typedef struct {
  const char* label;
  char** argv;
  double* samples;
  long maxrss;
  double cpu_ms;  // user + system time over the timed runs
} command;

static void die(const char* what) {
  perror(what);
  exit(2);
}

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

// Appends the lines of path to the growing vector *out of length *n.
static void append_file_lines(const char* path, char*** out, size_t* n, size_t* cap) {
  FILE* f = fopen(path, "r");
  if (!f) die(path);
  char* line = NULL;
  size_t len = 0;
  ssize_t got;
  while ((got = getline(&line, &len, f)) >= 0) {
    if (got > 0 && line[got - 1] == '\n') line[got - 1] = '\0';
    if (*n + 2 > *cap) {
      *cap = *cap * 2 + 16;
      *out = realloc(*out, *cap * sizeof(char*));
      if (!*out) die("realloc");
    }
    (*out)[(*n)++] = strdup(line);
  }
  free(line);
  fclose(f);
}

static char** expand(char** args, int count) {
  char** out = NULL;
  size_t n = 0, cap = 0;
  for (int i = 0; i < count; i++) {
    if (strncmp(args[i], "@@", 2) == 0) {
      append_file_lines(args[i] + 2, &out, &n, &cap);
      continue;
    }
    if (n + 2 > cap) {
      cap = cap * 2 + 16;
      out = realloc(out, cap * sizeof(char*));
      if (!out) die("realloc");
    }
    out[n++] = args[i];
  }
  out[n] = NULL;
  return out;
}

static double ms_of(struct timeval tv) {
  return (double)tv.tv_sec * 1e3 + (double)tv.tv_usec / 1e3;
}

static double run_once(command* c, posix_spawn_file_actions_t* fa, int timed) {
  pid_t pid;
  const double start = now_ms();
  int rc = posix_spawnp(&pid, c->argv[0], fa, NULL, c->argv, environ);
  if (rc != 0) {
    errno = rc;
    die(c->argv[0]);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) die("wait4");
  const double elapsed = now_ms() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "spawn_timer: %s failed (status %d)\n", c->label,
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    exit(1);
  }
  if (ru.ru_maxrss > c->maxrss) c->maxrss = ru.ru_maxrss;
  if (timed) c->cpu_ms += ms_of(ru.ru_utime) + ms_of(ru.ru_stime);
  return elapsed;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  int runs = 100, warmup = 10, i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    if (strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else if (strcmp(argv[i], "-w") == 0 && i + 1 < argc) {
      warmup = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: spawn_timer [-n RUNS] [-w WARMUP] -- LABEL CMD... ::: ...\n");
      return 2;
    }
  }
  if (runs < 1) runs = 1;
  command cmds[16];
  int ncmd = 0;
  for (i++; i < argc && ncmd < 16;) {
    int end = i;
    while (end < argc && strcmp(argv[end], ":::") != 0) end++;
    if (end - i < 2) {
      fprintf(stderr, "spawn_timer: each command needs a label and a program\n");
      return 2;
    }
    cmds[ncmd].label = argv[i];
    cmds[ncmd].argv = expand(argv + i + 1, end - i - 1);
    cmds[ncmd].samples = calloc((size_t)runs, sizeof(double));
    cmds[ncmd].maxrss = 0;
    cmds[ncmd].cpu_ms = 0;
    ncmd++;
    i = end + 1;
  }
  if (ncmd == 0) {
    fprintf(stderr, "spawn_timer: no command\n");
    return 2;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);

  for (int r = 0; r < warmup; r++)
    for (int k = 0; k < ncmd; k++) (void)run_once(&cmds[k], &fa, 0);
  for (int r = 0; r < runs; r++) {
    // Alternate the order each round so that neither command always runs first.
    for (int j = 0; j < ncmd; j++) {
      const int k = (r % 2 == 0) ? j : ncmd - 1 - j;
      cmds[k].samples[r] = run_once(&cmds[k], &fa, 1);
    }
  }

  for (int k = 0; k < ncmd; k++) {
    double* s = cmds[k].samples;
    double sum = 0;
    for (int r = 0; r < runs; r++) sum += s[r];
    qsort(s, (size_t)runs, sizeof(double), by_value);
    const double median = runs % 2 ? s[runs / 2] : (s[runs / 2 - 1] + s[runs / 2]) / 2;
    printf("%s runs=%d mean=%.3f median=%.3f min=%.3f p90=%.3f cpu=%.3f maxrss_kib=%ld\n",
           cmds[k].label, runs, sum / runs, median, s[0],
           s[(runs * 9) / 10 < runs ? (runs * 9) / 10 : runs - 1], cmds[k].cpu_ms / runs,
           cmds[k].maxrss);
  }
  return 0;
}
