// File names on Windows as on other systems: the command line and file
// names in UTF-8, whatever the code page. Elsewhere these do nothing.
#ifndef ZORP_WINUTF8_H
#define ZORP_WINUTF8_H

#include <cstdio>

// The program's arguments in UTF-8, read from the wide-character command
// line on Windows; argv itself elsewhere.
char **utf8argv(int argc, char **argv);

// fopen(name, "rb") for a name in UTF-8. A directory fails with EISDIR,
// as a read from one does on POSIX.
FILE *openutf8(const char *name);

#endif
