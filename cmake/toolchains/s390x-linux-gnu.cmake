# s390x, big-endian.
set(QUARLIN_CROSS_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
