// libFuzzer target: the first byte of an input picks the debug level (its
// value modulo 8, so the digits 0 to 7 name their own level), the rest is the
// program. Fatal errors jump back here instead of ending the process, and
// every element is released before the next input.
//
// Levels 3 and 4 are also checked against level 5, which writes the same
// bytes on both streams but walks every value in full (no remembered texts,
// no threading through elements): any difference is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "underload.h"

struct Outcome {
  std::string out, err;
  int status;
};

static Outcome runonce(const uint8_t *data, size_t size, int level) {
  char *obuf = nullptr, *ebuf = nullptr;
  size_t olen = 0, elen = 0;
  FILE *o = open_memstream(&obuf, &olen), *e = open_memstream(&ebuf, &elen);
  if (!o || !e) std::abort();
  outf = o;
  errf = e;
  debuglevel = level;
  lang = underload;
  fuel = 20000;
  FILE *f = size ? fmemopen(const_cast<uint8_t *>(data), size, "rb") : fopen("/dev/null", "rb");
  if (!f) std::abort();
  std::jmp_buf jb;
  bailout = &jb;
  volatile int status = 0;
  if (int jumped = setjmp(jb)) {
    status = jumped - 256;
  } else {
    readprogram(f, "input");
    status = evaluate();
    flushout();
  }
  bailout = nullptr;
  fclose(f);
  resetstore();
  outf = stdout;
  errf = stderr;
  fclose(o);
  fclose(e);
  Outcome r{std::string(obuf, olen), std::string(ebuf, elen), status};
  std::free(obuf);
  std::free(ebuf);
  return r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int level = data[0] % 8;
  Outcome a = runonce(data + 1, size - 1, level);
  if (level == 3 || level == 4) {
    Outcome b = runonce(data + 1, size - 1, 5);
    bool cut = a.err.find("Error: Out of fuel") != std::string::npos ||
               b.err.find("Error: Out of fuel") != std::string::npos;
    if (!cut && (a.out != b.out || a.err != b.err || a.status != b.status)) std::abort();
  }
  return 0;
}
