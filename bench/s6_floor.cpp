// The floor of a library folder page: the file-system work the page cannot
// do without, and nothing else. One pass reads the folder, asks each entry's
// status without following links, and reads the description beside each
// image whole (open, one read, close). Covers cost no call of their own:
// the status of every entry is already known, and only a cover that is a
// link would need a second query (the benchmark's folder holds none).
//
//   s6_floor DIR SECONDS [THREADS]
//
// Repeats the pass for SECONDS of wall time (on THREADS threads of the one
// process, 1 by default: threads share the process's descriptor table, as
// a server's do, and the kernel's cost per pass grows with that) and prints
//   passes cpu_seconds entries descriptions user_seconds system_seconds
// where cpu_seconds is this process's user + system time over the passes,
// entries and descriptions the counts of one pass.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace {

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User and system time so far.
void cpuSeconds(double& user, double& sys) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  user = seconds(ru.ru_utime);
  sys = seconds(ru.ru_stime);
}

double wallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Counts {
  long entries = 0;
  long descriptions = 0;
};

// One page's worth of calls; false when the folder cannot be read.
bool onePass(const char* dir, Counts& c) {
  thread_local char buf[1 << 16];
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  char name[512];
  while (const dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    struct stat st;
    if (fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    c.entries++;
    size_t len = strlen(n);
    if (len < 4 || len + 1 > sizeof name || strcmp(n + len - 4, ".iso") != 0) continue;
    memcpy(name, n, len - 4);
    memcpy(name + len - 4, ".txt", 5);
    int t = openat(fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (t < 0) continue;
    // A read short of the buffer is the end of a regular file.
    for (;;) {
      ssize_t got = read(t, buf, sizeof buf);
      if (got < static_cast<ssize_t>(sizeof buf)) break;
    }
    close(t);
    c.descriptions++;
  }
  closedir(d);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s DIR SECONDS [THREADS]\n", argv[0]);
    return 2;
  }
  const char* dir = argv[1];
  double duration = std::atof(argv[2]);
  int threads = argc == 4 ? std::atoi(argv[3]) : 1;
  if (threads < 1) threads = 1;
  Counts warm;
  if (!onePass(dir, warm)) {
    std::perror(dir);
    return 1;
  }
  std::vector<Counts> counts(static_cast<size_t>(threads));
  std::vector<long> passes(static_cast<size_t>(threads), 0);
  double user0 = 0, sys0 = 0, user1 = 0, sys1 = 0;
  cpuSeconds(user0, sys0);
  double end = wallSeconds() + duration;
  auto run = [&](size_t i) {
    do {
      onePass(dir, counts[i]);
      passes[i]++;
    } while (wallSeconds() < end);
  };
  std::vector<std::thread> pool;
  for (size_t i = 1; i < counts.size(); i++) pool.emplace_back(run, i);
  run(0);
  for (auto& t : pool) t.join();
  cpuSeconds(user1, sys1);
  long n = 0;
  Counts c;
  for (size_t i = 0; i < counts.size(); i++) {
    n += passes[i];
    c.entries += counts[i].entries;
    c.descriptions += counts[i].descriptions;
  }
  double user = user1 - user0, sys = sys1 - sys0;
  std::printf("%ld %.6f %ld %ld %.6f %.6f\n", n, user + sys, c.entries / n, c.descriptions / n, user, sys);
  return 0;
}
