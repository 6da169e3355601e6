// bench/interrupt.cpp [TRIALS]: how long a run takes to stop after
// zorp_interrupt, from another thread, while it prints 32 MiB over and
// over (a text built by doubling, remembered and copied; a long quote of the
// program's own text, written as it stands) and, for comparison, while it
// runs a loop that prints nothing; each with and without limits. The output
// goes to a writer that copies what it is given, as a host that keeps it
// would, or to a pipe that another thread reads. For each case: the median
// and the worst delay, in milliseconds, over TRIALS requests (default 50)
// made at random moments of the run. (Part of the delay is the run giving
// back what it held: for the quoted text, the 64 MiB buffer of its program.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "zorp.h"

namespace {

struct sinkbuf {
  std::vector<char> buf = std::vector<char>(64 << 20);
};

int keep(void *ud, const void *p, size_t n) {
  auto *s = static_cast<sinkbuf *>(ud);
  if (n > s->buf.size()) n = s->buf.size();
  if (n) std::memcpy(s->buf.data(), p, n);
  return 0;
}

std::string doubled() {
  std::string p = "((x)";
  for (int i = 0; i < 25; i++) p += ":*";
  return p + "S:^):^";
}

std::string quoted() { return "(" + std::string(32 << 20, 'x') + ")(~:S~:^):^"; }

}  // namespace

int main(int argc, char **argv) {
  int trials = argc > 1 ? std::atoi(argv[1]) : 50;
  if (trials < 1) trials = 1;
  const struct {
    const char *name;
    std::string prog;
  } progs[] = {{"print 32 MiB (doubled)", doubled()}, {"print 32 MiB (quoted)", quoted()}, {"loop", "(:^):^"}};
  std::mt19937 rng(2026);
  std::uniform_int_distribution<int> wait(2, 60);
  sinkbuf out;
  int fds[2];
  if (pipe(fds) != 0) return 2;
  FILE *pipeout = fdopen(fds[1], "wb");
  std::thread reader([&] {
    static char buf[1 << 16];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
  });
  std::printf("%-26s %-7s %-7s %10s %10s\n", "case", "output", "limits", "median ms", "worst ms");
  for (bool topipe : {false, true})
  for (const auto &p : progs)
    for (bool limits : {false, true}) {
      std::vector<double> delays;
      zorp_State *Z = zorp_new(nullptr, nullptr);
      if (topipe)
        zorp_setoutputfile(Z, pipeout);
      else
        zorp_setoutput(Z, keep, &out);
      if (limits) zorp_setlimits(Z, UINT64_MAX, UINT64_MAX, 0);
      for (int i = 0; i < trials; i++) {
        std::atomic<bool> done{false};
        std::chrono::steady_clock::time_point end;
        int status = -1;
        std::thread t([&] {
          status = zorp_run(Z, p.prog.data(), p.prog.size());
          end = std::chrono::steady_clock::now();
          done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(wait(rng)));
        auto start = std::chrono::steady_clock::now();
        zorp_interrupt(Z);
        t.join();
        if (status != ZORP_INTERRUPTED) {
          std::fprintf(stderr, "%s: status %d (%s)\n", p.name, status, zorp_message(Z));
          return 1;
        }
        delays.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      }
      zorp_free(Z);
      std::sort(delays.begin(), delays.end());
      std::printf("%-26s %-7s %-7s %10.3f %10.3f\n", p.name, topipe ? "pipe" : "copy", limits ? "yes" : "no",
                  delays[delays.size() / 2], delays.back());
    }
  std::fclose(pipeout);
  reader.join();
  return 0;
}
