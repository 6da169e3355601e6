# 32-bit ARM Linux (hard float), cross-compiled; the tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Static, not static-pie: Debian's glibc for this platform has no rcrt1.o.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
set(ZORP_PLATFORM linux-armhf)
set(ZORP_DEB_ARCH armhf)
# Linked with glibc's static libraries: their notice ships with it.
set(ZORP_STATIC_LIBC glibc)
