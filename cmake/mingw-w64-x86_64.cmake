# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (the POSIX thread
# model, which std::thread and std::mutex need):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZEB_MINGW_PREFIX x86_64-w64-mingw32)
# Debian names the thread models in the compilers' names; other systems
# ship the POSIX one under the plain name.
find_program(ZEB_MINGW_GCC NAMES ${ZEB_MINGW_PREFIX}-gcc-posix ${ZEB_MINGW_PREFIX}-gcc REQUIRED)
find_program(ZEB_MINGW_GXX NAMES ${ZEB_MINGW_PREFIX}-g++-posix ${ZEB_MINGW_PREFIX}-g++ REQUIRED)
set(CMAKE_C_COMPILER ${ZEB_MINGW_GCC})
set(CMAKE_CXX_COMPILER ${ZEB_MINGW_GXX})
set(CMAKE_RC_COMPILER ${ZEB_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEB_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
