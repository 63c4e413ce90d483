# Installs libzeb for other projects: both libraries, the public header, a
# CMake package (find_package(zeb) gives zeb::zeb, and zeb::zeb_shared and
# zeb::zeb_static by name) and zeb.pc for pkg-config.
include(CMakePackageConfigHelpers)

install(TARGETS zeb zeb_shared zeb_static EXPORT zebTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zeb/zeb.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zeb)

set(ZEB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zeb)
install(EXPORT zebTargets NAMESPACE zeb:: DESTINATION ${ZEB_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zebConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/zebConfig.cmake
                              INSTALL_DESTINATION ${ZEB_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zebConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zebConfig.cmake ${PROJECT_BINARY_DIR}/zebConfigVersion.cmake
        DESTINATION ${ZEB_CMAKE_DIR})

# pkg-config: what a static link needs besides libzeb.a is the thread
# library and the C++ runtime (libzeb/CMakeLists.txt finds it).
set(ZEB_PC_PRIVATE_LIBS ${CMAKE_THREAD_LIBS_INIT})
foreach(lib ${ZEB_CXX_RUNTIME_LIBS})
  string(APPEND ZEB_PC_PRIVATE_LIBS " -l${lib}")
endforeach()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ZEB_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ZEB_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# The prefix is found from the file's own place, so the package can be
# installed with --prefix or DESTDIR anywhere.
file(RELATIVE_PATH ZEB_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ZEB_PC_UP "${ZEB_PC_UP}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zeb.pc.in ${PROJECT_BINARY_DIR}/zeb.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zeb.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
