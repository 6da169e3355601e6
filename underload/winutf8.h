// File names and system reasons on Windows as on other systems: the
// command line and file names in UTF-8, whatever the code page, and the
// reason of a failed write as POSIX names it. Elsewhere these do nothing.
#ifndef ZORP_WINUTF8_H
#define ZORP_WINUTF8_H

#include <cstdio>

// The program's arguments in UTF-8, read from the wide-character command
// line on Windows; argv itself elsewhere.
char **utf8argv(int argc, char **argv);

// fopen(name, "rb") for a name in UTF-8. A directory fails with EISDIR,
// as a read from one does on POSIX.
FILE *openutf8(const char *name);

// The errno to report for a write that failed with err: on Windows the C
// runtime gives EINVAL for a pipe whose reader has gone, where the system's
// own error says it is a broken pipe.
int writeerrno(int err);

#endif
