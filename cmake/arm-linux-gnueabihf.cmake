# Cross-build for 32-bit ARM Linux with hardware floating point (Debian
# armhf: ARMv7, 32-bit long and size_t, and on Debian 12 a 32-bit time_t)
# with g++-arm-linux-gnueabihf; tests run under qemu-arm (see linux-arm.cmake).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(GUSTWICK_LINUX_TRIPLE arm-linux-gnueabihf)
set(GUSTWICK_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-arm.cmake)
