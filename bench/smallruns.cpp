// bench/smallruns [RUNS [ROUNDS [MODE]]]: the cost of a small run on a
// state that runs one program after another, as a bot or an editor plugin
// runs them. RUNS runs (default 50,000) of "(Hello, world!)S" on one state,
// its output dropped, with the library's own allocator and with a plain
// malloc/realloc/free one; ROUNDS rounds (default 7) taking turns. Prints
// the median time of a run with each, and the ratio of the medians.
//
// MODE "default" or "malloc" does only that one's runs, once, and prints
// nothing: for counting its system calls, as in
//   strace -c -e trace=mmap,munmap build/bench/zorp_smallruns 50000 1 default
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zorp.h"

namespace {

void *plainalloc(void *, void *p, size_t, size_t nsize) {
  if (nsize == 0) {
    std::free(p);
    return nullptr;
  }
  return std::realloc(p, nsize);
}

int drop(void *, const void *, size_t) { return 0; }

// Seconds per run over `runs` runs on one state.
double perrun(bool plain, long runs) {
  zorp_State *Z = plain ? zorp_new(plainalloc, nullptr) : zorp_new(nullptr, nullptr);
  if (!Z) {
    std::fprintf(stderr, "no memory for a state\n");
    std::exit(2);
  }
  zorp_setoutput(Z, drop, nullptr);
  static const char prog[] = "(Hello, world!)S";
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < runs; i++)
    if (zorp_run(Z, prog, sizeof prog - 1) != ZORP_OK) {
      std::fprintf(stderr, "run %ld failed: %s\n", i, zorp_message(Z));
      std::exit(1);
    }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  zorp_free(Z);
  return took.count() / static_cast<double>(runs);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
  long runs = argc > 1 ? std::atol(argv[1]) : 50000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (runs < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: smallruns [RUNS [ROUNDS [default|malloc]]]\n");
    return 2;
  }
  if (argc > 3) {
    bool plain = std::strcmp(argv[3], "malloc") == 0;
    if (!plain && std::strcmp(argv[3], "default") != 0) {
      std::fprintf(stderr, "smallruns: mode is default or malloc\n");
      return 2;
    }
    perrun(plain, runs);
    return 0;
  }
  std::vector<double> own, plain;
  for (int r = 0; r < rounds; r++) {
    // Taking turns, and each first in turn, so that neither has the warmer
    // machine.
    bool first = r % 2;
    (first ? plain : own).push_back(perrun(first, runs));
    (first ? own : plain).push_back(perrun(!first, runs));
  }
  double a = median(own), b = median(plain);
  std::printf("runs of (Hello, world!)S on one state: %ld, rounds: %d\n", runs, rounds);
  std::printf("default allocator: %.3f us a run (median)\n", a * 1e6);
  std::printf("malloc allocator:  %.3f us a run (median)\n", b * 1e6);
  std::printf("ratio default/malloc: %.2f\n", a / b);
  return 0;
}
