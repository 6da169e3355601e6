# 64-bit IBM Z Linux, big-endian, cross-compiled; the tests run under
# qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
# Static, not static-pie: Debian's glibc for this platform has no rcrt1.o.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x)
set(ZORP_PLATFORM linux-s390x)
set(ZORP_DEB_ARCH s390x)
# Linked with glibc's static libraries: their notice ships with it.
set(ZORP_STATIC_LIBC glibc)
