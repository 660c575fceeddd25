# What `cmake --install` puts in place: the tool, its manual page, and the
# E-grid routines and the unit I/O layer as static libraries with their public
# headers (include/quelbrandt/, with the console-line vocabulary lines.hpp that
# both include), a CMake package (find_package(quelbrandt), targets
# quelbrandt::egrid, quelbrandt::unitio and quelbrandt::lines) and a
# pkg-config file.
# The libraries are shared ones instead when BUILD_SHARED_LIBS is on (their
# SONAMEs carry the project's major version); the tool is the same either way.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# What the install takes from the build, checked by its first rule (in the
# top-level CMakeLists.txt) before anything is written: a build of the tool
# alone, as the sample makes, installs nothing rather than half.
set(built $<TARGET_FILE:quelbrandt> $<TARGET_FILE:quelbrandt_egrid> $<TARGET_FILE:quelbrandt_unitio>)
if(python_wanted)
  list(APPEND built $<TARGET_FILE:quelbrandt_python>)
endif()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/quelbrandt-install-check-$<CONFIG>.cmake CONTENT "set(built [[${built}]])
set(missing \"\")
foreach(file IN LISTS built)
  if(NOT EXISTS \"\${file}\")
    list(APPEND missing \"\${file}\")
  endif()
endforeach()
if(missing)
  list(JOIN missing \", \" missing)
  message(FATAL_ERROR \"quelbrandt: nothing installed: not built yet: \${missing}; \"
                      \"build it all first: cmake --build ${PROJECT_BINARY_DIR}\")
endif()
")

set(QUELBRANDT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quelbrandt)

install(TARGETS quelbrandt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/quelbrandt.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(TARGETS quelbrandt_egrid quelbrandt_unitio quelbrandt_lines EXPORT quelbrandt-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT quelbrandt-targets NAMESPACE quelbrandt:: DESTINATION ${QUELBRANDT_CMAKE_DIR})
# The same targets for a project that uses this build tree as it stands
# (-Dquelbrandt_DIR=<this build folder>): the package files below lie here too.
export(TARGETS quelbrandt_egrid quelbrandt_unitio quelbrandt_lines NAMESPACE quelbrandt:: FILE ${PROJECT_BINARY_DIR}/quelbrandt-targets.cmake)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quelbrandt-config.cmake.in
  ${PROJECT_BINARY_DIR}/quelbrandt-config.cmake
  INSTALL_DESTINATION ${QUELBRANDT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quelbrandt-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quelbrandt-config.cmake ${PROJECT_BINARY_DIR}/quelbrandt-config-version.cmake
  DESTINATION ${QUELBRANDT_CMAKE_DIR})

# The pkg-config file finds its prefix from where it lies, so that the
# installed tree can be moved.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QUELBRANDT_PC_TO_PREFIX /${pc_dir} /)
string(REGEX REPLACE "/$" "" QUELBRANDT_PC_TO_PREFIX "${QUELBRANDT_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quelbrandt.pc.in ${PROJECT_BINARY_DIR}/quelbrandt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quelbrandt.pc DESTINATION ${pc_dir})
