// peak_rss OUT PROGRAM [ARGS...]: runs PROGRAM with ARGS and this environment, writes its peak
// resident memory in KiB to the file OUT, and exits with its status (128 + the signal when a
// signal ended it; 125 when it could not be run or measured).
//
// A program of its own because the kernel's peak for a process counts what the process that
// forked it held: measured from a test, a child would show the test's memory, not its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) return 125;
  const pid_t pid = ::fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    ::execv(argv[2], argv + 2);
    ::_exit(125);
  }
  int status = 0;
  rusage use{};
  if (::wait4(pid, &status, 0, &use) < 0) return 125;
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 125;
  std::fprintf(out, "%ld\n", use.ru_maxrss);
  std::fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
