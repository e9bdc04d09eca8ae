# Cross-build for 64-bit ARM Linux (Debian arm64) with g++-aarch64-linux-gnu;
# tests run under qemu-aarch64 (see linux-arm.cmake).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(GUSTWICK_LINUX_TRIPLE aarch64-linux-gnu)
set(GUSTWICK_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-arm.cmake)
