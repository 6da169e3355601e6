# 64-bit ARM Linux, cross-compiled; the tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Static and position-independent (glibc's rcrt1.o), to load at a random
# address.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-pie")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
set(ZORP_PLATFORM linux-aarch64)
set(ZORP_DEB_ARCH arm64)
# Linked with glibc's static libraries: their notice ships with it.
set(ZORP_STATIC_LIBC glibc)
