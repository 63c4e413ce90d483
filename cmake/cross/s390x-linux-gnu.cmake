# Big-endian: every byte order assumption shows here.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(ZEB_CROSS_TRIPLE s390x-linux-gnu)
set(ZEB_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux.cmake)
