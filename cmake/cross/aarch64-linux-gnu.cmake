set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZEB_CROSS_TRIPLE aarch64-linux-gnu)
set(ZEB_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux.cmake)
