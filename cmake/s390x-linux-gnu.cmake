# Cross build for IBM Z Linux (big-endian), run under qemu-s390x-static.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QUELBRANDT_CROSS_TRIPLE s390x-linux-gnu)
set(QUELBRANDT_CROSS_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
