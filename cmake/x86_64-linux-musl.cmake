# x86-64 Linux linked statically with musl (musl-tools), the build that is
# shipped for x86-64. The interpreter needs nothing but the C library: g++
# compiles it against musl's headers (through libstdc++'s own <cstdio> and
# the like, which only declare the C functions in std), and gcc links it
# without libstdc++, so any use of the C++ runtime, built for glibc, fails
# the link instead of being mixed in. Without the tests, which need
# GoogleTest; `make musl` runs the suite of the release build on this
# executable.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
execute_process(COMMAND g++ -dumpversion OUTPUT_VARIABLE gxx OUTPUT_STRIP_TRAILING_WHITESPACE)
set(muslgcc /usr/lib/x86_64-linux-musl/musl-gcc.specs)
# libstdc++'s configuration for Linux asks glibc's version, which musl does
# not give: as no glibc at all.
set(CMAKE_CXX_FLAGS_INIT "-specs ${muslgcc} -specs ${CMAKE_CURRENT_LIST_DIR}/musl-static-pie.specs -fPIE -isystem /usr/include/c++/${gxx} -isystem /usr/include/x86_64-linux-gnu/c++/${gxx} -include ${CMAKE_CURRENT_LIST_DIR}/musl-noglibc.h -fno-exceptions -fno-rtti")
# (The link takes the compile flags, musl-gcc's settings among them.)
# Static and position-independent, so that the executable loads at a
# random address (musl-static-pie.specs).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-pie")
set(CMAKE_CXX_LINK_EXECUTABLE "gcc <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
set(ZORP_PLATFORM linux-x86_64)
set(ZORP_DEB_ARCH amd64)
# musl's notice ships with it.
set(ZORP_STATIC_LIBC musl)
