# Shared part of the cross toolchains: Debian's cross compiler for
# QUELBRANDT_CROSS_TRIPLE, its libraries under /usr/<triple>, and the target's
# programs (tests, test discovery) run through qemu user emulation, since a
# foreign binary cannot be executed directly here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QUELBRANDT_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUELBRANDT_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${QUELBRANDT_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QUELBRANDT_QEMU ${QUELBRANDT_CROSS_QEMU} REQUIRED)
# -L: where the emulated dynamic loader finds the target's shared libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELBRANDT_QEMU} -L /usr/${QUELBRANDT_CROSS_TRIPLE})
