// libFuzzer target: the first byte of an input picks the debug level (its
// value modulo 8, so the digits 0 to 7 name their own level), the rest is the
// program. Fatal errors jump back here instead of ending the process, and
// every element is released before the next input.
#include <cstdint>
#include <cstdio>

#include "underload.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static char errbuf[1 << 16];
  setvbuf(stderr, errbuf, _IOLBF, sizeof errbuf);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  debuglevel = data[0] % 8;
  lang = underload;
  fuel = 20000;
  FILE *f = size > 1 ? fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "rb") : fopen("/dev/null", "rb");
  if (!f) return 0;
  std::jmp_buf jb;
  bailout = &jb;
  if (setjmp(jb) == 0) {
    readprogram(f, "input");
    evaluate();
    flushout();
  }
  bailout = nullptr;
  fclose(f);
  resetstore();
  return 0;
}
