# Debian's cross g++ for QUARLIN_CROSS_ARCH (set by the file that includes this one), its
# programs run under qemu-user with the cross C library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUARLIN_CROSS_ARCH})
set(CMAKE_C_COMPILER ${QUARLIN_CROSS_ARCH}-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${QUARLIN_CROSS_ARCH}-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${QUARLIN_CROSS_ARCH}-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages also outside it: a project that uses an installed quarlin finds it where it was put.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${QUARLIN_CROSS_ARCH} -L /usr/${QUARLIN_CROSS_ARCH}-linux-gnu)
