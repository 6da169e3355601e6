/* Included first in the musl build (cmake/x86_64-linux-musl.cmake):
   libstdc++'s headers for Linux test the glibc version, which musl has
   none of. */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
