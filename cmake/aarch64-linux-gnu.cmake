# Cross build for 64-bit Arm Linux, run under qemu-aarch64-static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUELBRANDT_CROSS_TRIPLE aarch64-linux-gnu)
set(QUELBRANDT_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
