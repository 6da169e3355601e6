// bench/writes.cpp SIZES FILE: writes FILE to standard output in the pieces
// that SIZES lists (one byte count a line), each with fwrite and fflush, as
// an interpreter that flushes at every "S" writes its output. Its time is
// what a program's output costs by itself: a floor under both interpreters'
// times that no interpreter can go below. Bytes that the pieces do not
// cover (a tracer that lost a call merges two pieces) go in a last piece.
// FILE is mapped, not read: the floor should hold the writes and little
// else.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>
#include <vector>

static bool put(const char *p, size_t n) { return std::fwrite(p, 1, n, stdout) == n && std::fflush(stdout) == 0; }

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: writes SIZES FILE\n");
    return 2;
  }
  FILE *sizes = std::fopen(argv[1], "r");
  int fd = open(argv[2], O_RDONLY);
  struct stat st;
  if (!sizes || fd < 0 || fstat(fd, &st) != 0) {
    std::perror(sizes ? argv[2] : argv[1]);
    return 2;
  }
  size_t len = static_cast<size_t>(st.st_size);
  const char *out = "";
  if (len) {
    void *m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
      std::perror(argv[2]);
      return 2;
    }
    out = static_cast<const char *>(m);
  }
  std::vector<size_t> pieces;
  for (unsigned long long n; std::fscanf(sizes, "%llu", &n) == 1;) pieces.push_back(static_cast<size_t>(n));
  size_t at = 0;
  for (size_t n : pieces) {
    if (n > len - at) n = len - at;
    if (!put(out + at, n)) return 1;
    at += n;
  }
  return at < len && !put(out + at, len - at) ? 1 : 0;
}
