// bench/writes.cpp SIZES FILE: writes FILE to standard output in the pieces
// that SIZES lists (one byte count a line), each with fwrite and fflush, as
// an interpreter that flushes at every "S" writes its output. Its time is
// what a program's output costs by itself: a floor under both interpreters'
// times that no interpreter can go below. Bytes that the pieces do not
// cover (a tracer that lost a call merges two pieces) go in a last piece.
#include <cstdio>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: writes SIZES FILE\n");
    return 2;
  }
  FILE *sizes = std::fopen(argv[1], "r"), *data = std::fopen(argv[2], "rb");
  if (!sizes || !data) {
    std::perror(sizes ? argv[2] : argv[1]);
    return 2;
  }
  std::vector<char> out;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, data)) > 0;) out.insert(out.end(), buf, buf + n);
  std::vector<size_t> pieces;
  for (unsigned long long n; std::fscanf(sizes, "%llu", &n) == 1;) pieces.push_back(static_cast<size_t>(n));
  size_t at = 0;
  for (size_t n : pieces) {
    if (n > out.size() - at) n = out.size() - at;
    if (std::fwrite(out.data() + at, 1, n, stdout) != n || std::fflush(stdout) != 0) return 1;
    at += n;
  }
  if (at < out.size() && (std::fwrite(out.data() + at, 1, out.size() - at, stdout) != out.size() - at || std::fflush(stdout) != 0))
    return 1;
  return 0;
}
