# Cross-compiling for another Linux architecture with Debian's cross
# compilers; included by the per-target files beside this one, which set
# ZEB_CROSS_TRIPLE, ZEB_CROSS_QEMU and CMAKE_SYSTEM_PROCESSOR.
#
# ZEB_TARGET_ROOT (given by scripts/cross): a folder holding the target's
# own SDL2 and libsndfile and what they need, unpacked from Debian's
# packages for that architecture. The target's C and C++ libraries come
# with the cross compiler, in /usr/<triple>.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZEB_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZEB_CROSS_TRIPLE}-g++)

# Test programs, test discovery and the programs the tests start run under
# user-mode emulation, in the target root when there is one: it holds the
# target's loader, C library and the libraries SDL2 loads, at the paths they
# have on a real system (libpulse looks for its own private library by an
# absolute path).
if(ZEB_TARGET_ROOT)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEB_CROSS_QEMU} -L ${ZEB_TARGET_ROOT})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEB_CROSS_QEMU} -L /usr/${ZEB_CROSS_TRIPLE})
endif()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# try_compile projects read this file again without the cache; they need
# nothing from the target root.
if(ZEB_TARGET_ROOT)
  set(CMAKE_FIND_ROOT_PATH ${ZEB_TARGET_ROOT})
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ZEB_TARGET_ROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
      "${ZEB_TARGET_ROOT}/usr/lib/${ZEB_CROSS_TRIPLE}/pkgconfig:${ZEB_TARGET_ROOT}/usr/share/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
  # Debian keeps architecture-specific headers (SDL2's configuration) in
  # a folder named after the triple, which a cross compiler does not search.
  # (Set, not appended: CMake reads this file more than once.)
  set(CMAKE_C_FLAGS_INIT "-idirafter ${ZEB_TARGET_ROOT}/usr/include/${ZEB_CROSS_TRIPLE}")
  set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
  # The linker follows SDL2's own dependencies (libpulse keeps its private
  # one in a folder of its own).
  set(CMAKE_EXE_LINKER_FLAGS_INIT "")
  foreach(_dir usr/lib/${ZEB_CROSS_TRIPLE} lib/${ZEB_CROSS_TRIPLE}
               usr/lib/${ZEB_CROSS_TRIPLE}/pulseaudio)
    string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${ZEB_TARGET_ROOT}/${_dir}")
  endforeach()
endif()
