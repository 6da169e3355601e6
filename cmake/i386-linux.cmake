# 32-bit x86 Linux, built with the host compiler's -m32 (g++-12-multilib).
# The host's asm headers come last: multilib has no i386 set of its own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -idirafter /usr/include/x86_64-linux-gnu")
set(CMAKE_CXX_FLAGS_INIT "-m32 -idirafter /usr/include/x86_64-linux-gnu")
# Static and position-independent (glibc's rcrt1.o), to load at a random
# address.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -static-pie")
set(ZORP_PLATFORM linux-i386)
set(ZORP_DEB_ARCH i386)
# Linked with glibc's static libraries: their notice ships with it.
set(ZORP_STATIC_LIBC glibc)
