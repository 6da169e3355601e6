// Run driver for embedding: one program from memory, the two streams to the
// caller's, the status returned. The command-line executable has its own in
// underload.cpp; this one is shared by the fuzz target and the browser build.
#include "underload.h"

// The program as a stream to read: a memory stream, or on Windows, which
// has none, a temporary file.
static FILE *openprogram(const void *prog, size_t len) {
#ifdef _WIN32
  FILE *f = tmpfile();
  if (f && (fwrite(prog, 1, len, f) != len || fseek(f, 0, SEEK_SET) != 0)) {
    fclose(f);
    f = nullptr;
  }
  return f;
#else
  return fmemopen(const_cast<void *>(prog), len, "rb");
#endif
}

int runprogram(const void *prog, size_t len, lang_t mode, int level, FILE *out, FILE *err) {
  outf = out;
  errf = err;
  lang = mode;
  debuglevel = level;
  stack = zerostack = ip = nullptr;
  outerr = 0;  // a run cut short may have left the reason of its failed write
  std::jmp_buf jb;
  bailout = &jb;
  // Set before the jump target and not changed after it.
  FILE *const in = len ? openprogram(prog, len) : nullptr;
  volatile int status;
  if (int jumped = setjmp(jb)) {
    status = jumped - 256;
  } else {
    // An empty program reads as no elements at all, and some C libraries
    // will not open a memory stream of size 0: it needs no stream.
    if (len && !in) error("Could not open the program for reading");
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
