// Standard output and standard error of the command line on Windows,
// written with the system's own calls rather than through the C runtime's
// streams: the runtime loses the reason of a write that fails in the middle
// (a pipe whose reader has gone away then reads "Invalid argument"), and
// it writes bytes to a console in the console's code page, where zorp's
// output is UTF-8. Pipes and files get the bytes as they are.
#ifndef ZORP_WINOUT_H
#define ZORP_WINOUT_H

#include <cstddef>

// The length of the longest prefix of p[0, n) that does not end inside a
// UTF-8 character: a lead byte with fewer continuation bytes after it than
// its form needs is held back, to be written with the bytes that complete
// it. Anything else (complete characters, stray or invalid bytes) is kept.
size_t utf8whole(const char *p, size_t n);

#ifdef _WIN32
// One of the two streams, for zorp_setoutput or zorp_seterror: a writer
// with its handle, and, for standard output, a buffer that a flush (a call
// with n == 0, after each "S" and at the end of a run) empties.
struct winout;
winout *winout_open(bool output);
int winout_write(void *ud, const void *p, size_t n);
#endif

#endif
