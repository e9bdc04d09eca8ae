# Cross-build for Linux on ARM with Debian's cross toolchains, shared by
# aarch64-linux-gnu.cmake and arm-linux-gnueabihf.cmake, which set
# GUSTWICK_LINUX_TRIPLE, GUSTWICK_QEMU and CMAKE_SYSTEM_PROCESSOR first.
# libsystemd comes from the multiarch package (libsystemd-dev:<arch>).
# Programs built here run under qemu-user through
# CMAKE_CROSSCOMPILING_EMULATOR; the end-to-end tests start gustwick and the
# simulator through it too.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${GUSTWICK_LINUX_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${GUSTWICK_LINUX_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${GUSTWICK_LINUX_TRIPLE})

# The cross C and C++ libraries in /usr/<triple>, the multiarch libraries
# (libsystemd and what it needs) in /usr/lib/<triple>.
set(CMAKE_FIND_ROOT_PATH /usr/${GUSTWICK_LINUX_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${GUSTWICK_LINUX_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The programs run on the multiarch C and C++ libraries (libc6:<arch>,
# libstdc++6:<arch>), loader included. Not -L /usr/<triple>: that loader
# would pick the multiarch libc.so.6 of another build through the host's
# ld.so.cache, and a loader and C library of different builds corrupt each
# other's private state (threads hang in pthread_create).
# An absolute path: the tests' harness starts it with execve.
find_program(GUSTWICK_QEMU_PROGRAM ${GUSTWICK_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${GUSTWICK_QEMU_PROGRAM})
