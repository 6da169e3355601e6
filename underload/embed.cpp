// Run driver for embedding: one program from memory, the two streams to the
// caller's, the status returned. The command-line executable has its own in
// underload.cpp; this one is shared by the fuzz target and the browser build.
#include "underload.h"

int runprogram(const void *prog, size_t len, lang_t mode, int level, FILE *out, FILE *err) {
  outf = out;
  errf = err;
  lang = mode;
  debuglevel = level;
  stack = zerostack = ip = nullptr;
  std::jmp_buf jb;
  bailout = &jb;
  // Set before the jump target and not changed after it.
  FILE *const in = len ? fmemopen(const_cast<void *>(prog), len, "rb") : nullptr;
  volatile int status;
  if (int jumped = setjmp(jb)) {
    status = jumped - 256;
  } else {
    // An empty program reads as no elements at all, and some C libraries
    // will not open a memory stream of size 0: it needs no stream.
    if (len && !in) error("Out of memory");
    if (in) readprogram(in, "program");
    status = evaluate();
    // As the executable's exit does: output that could not be written is
    // a failure, whatever the status was.
    flushout();
  }
  bailout = nullptr;
  if (in) fclose(in);
  fflush(out);
  fflush(err);
  resetstore();
  resetserializer();
  outf = stdout;
  errf = stderr;
  return status;
}
