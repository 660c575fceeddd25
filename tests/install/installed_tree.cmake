# Installs the build into a prefix of its own, checks what lands there (the
# public headers refusing C++14 in one clear error among them), and builds
# and runs the consumer project: against the installed tree (C++17 and
# C++20), against the build tree as it stands, with the project's sources
# added as a part of it, and through pkg-config; each time also a shared
# library made with the static ones.
#   cmake -DBUILD_DIR=... -DSOURCE=... -DCONSUMER=... -DWORK=... -DCXX=... -DNM=... [-DPKG_CONFIG=...]
#         -P installed_tree.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/consumer_checks.cmake)

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run("installing" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The public headers and nothing else of the sources.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
list(SORT headers)
if(NOT headers STREQUAL "quelbrandt/egrid.hpp;quelbrandt/lines.hpp;quelbrandt/unitio.hpp")
  message(FATAL_ERROR "installed headers: ${headers}")
endif()
foreach(file bin/quelbrandt share/man/man1/quelbrandt.1 lib/libquelbrandt_egrid.a lib/libquelbrandt_unitio.a)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# docs/libraries.md names every target of the package in its table of them.
file(READ ${prefix}/lib/cmake/quelbrandt/quelbrandt-targets.cmake exported)
string(REGEX MATCHALL "add_library\\(quelbrandt::[A-Za-z0-9_]+" defined "${exported}")
file(READ ${SOURCE}/docs/libraries.md page)
if(NOT defined)
  message(FATAL_ERROR "the installed package defines no target")
endif()
foreach(target IN LISTS defined)
  string(REPLACE "add_library(" "" target "${target}")
  string(FIND "${page}" "| `${target}` |" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "docs/libraries.md does not name ${target} in its table of targets")
  endif()
endforeach()

# Compiled as C++14, each public header says that it needs C++17, and that
# is the only error.
foreach(header egrid lines unitio)
  file(WRITE ${WORK}/cxx14/${header}.cpp "#include <quelbrandt/${header}.hpp>\n")
  execute_process(COMMAND ${CXX} -std=c++14 -fsyntax-only -I${prefix}/include ${WORK}/cxx14/${header}.cpp
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCHALL "error: [^\n]*" errors "${err}")
  list(LENGTH errors count)
  if(status EQUAL 0 OR NOT count EQUAL 1 OR NOT errors MATCHES "quelbrandt/${header}.hpp needs C\\+\\+17 or later")
    message(FATAL_ERROR "quelbrandt/${header}.hpp compiled as C++14 (${status}) said:\n${err}")
  endif()
endforeach()

# The routines' library holds the routines and nothing of the unit I/O
# layer, not even a reference to it.
run("listing the symbols of the E-grid library" ${NM} ${prefix}/lib/libquelbrandt_egrid.a)
if(NOT run_out MATCHES "FILLV")
  message(FATAL_ERROR "nm does not show FILLV in libquelbrandt_egrid.a:\n${run_out}")
endif()
if(run_out MATCHES "unitio")
  string(REGEX MATCHALL "[^\n]*unitio[^\n]*" found "${run_out}")
  list(JOIN found "\n" found)
  message(FATAL_ERROR "libquelbrandt_egrid.a names the unit I/O layer:\n${found}")
endif()

function(build_consumer how dir)
  run("configuring the consumer ${how}" ${CMAKE_COMMAND} -S ${CONSUMER} -B ${dir} -DCMAKE_CXX_COMPILER=${CXX}
      -DCMAKE_BUILD_TYPE=Release ${ARGN})
  run("building the consumer ${how}" ${CMAKE_COMMAND} --build ${dir})
  check_consumer("${how}" ${dir})
endfunction()

foreach(standard 17 20)
  build_consumer("against the installed tree in C++${standard}" ${WORK}/consumer-${standard}
                 -DCMAKE_PREFIX_PATH=${prefix} -DCONSUMER_CXX_STANDARD=${standard})
endforeach()
build_consumer("against the build tree" ${WORK}/consumer-build-tree -Dquelbrandt_DIR=${BUILD_DIR})

# As a part of another project the sources bring their targets only: no
# tests, no benchmarks or examples, nothing to install.
build_consumer("with the sources as its part" ${WORK}/consumer-part -DQUELBRANDT_SOURCE=${SOURCE}
               -DCONSUMER_CXX_STANDARD=17)
run("listing the tests of the consumer" ${CMAKE_CTEST_COMMAND} -N --test-dir ${WORK}/consumer-part)
if(NOT run_out MATCHES "Total Tests: 0")
  message(FATAL_ERROR "the consumer with the sources as its part has tests:\n${run_out}")
endif()
run("listing the targets of the consumer" ${CMAKE_COMMAND} --build ${WORK}/consumer-part --target help)
if(run_out MATCHES "make_sample|egrid_bench|_test")
  message(FATAL_ERROR "the consumer with the sources as its part builds examples, benchmarks or tests:\n${run_out}")
endif()
run("installing the consumer" ${CMAKE_COMMAND} --install ${WORK}/consumer-part --prefix ${WORK}/consumer-part-prefix)
file(GLOB_RECURSE installed ${WORK}/consumer-part-prefix/*)
if(installed)
  message(FATAL_ERROR "installing the consumer installed parts of quelbrandt: ${installed}")
endif()

# A version the package does not promise is refused.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/too-new -DQUELBRANDT_WANTED=2.0
                -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
if(status EQUAL 0)
  message(FATAL_ERROR "find_package(quelbrandt 2.0) was satisfied by version 1")
endif()

if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  run("asking pkg-config" ${PKG_CONFIG} --cflags --libs quelbrandt)
  string(STRIP "${run_out}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(dir ${WORK}/consumer-pkg-config)
  file(MAKE_DIRECTORY ${dir})
  run("building the consumer with pkg-config" ${CXX} -std=c++17 ${CONSUMER}/consumer.cpp ${flags} -o ${dir}/consumer)
  run("building the program of record files with pkg-config" ${CXX} -std=c++17 ${CONSUMER}/records.cpp ${flags}
      -o ${dir}/records)
  run("building a shared library with pkg-config" ${CXX} -std=c++17 -shared -fPIC ${CONSUMER}/plugin.cpp ${flags}
      -o ${dir}/libconsumer_plugin.so)
  run("building the user of the shared library" ${CXX} -std=c++17 ${CONSUMER}/plugin_user.cpp -L${dir}
      -lconsumer_plugin -Wl,-rpath,${dir} -o ${dir}/plugin_user)
  check_consumer("with pkg-config" ${dir})
endif()
file(REMOVE_RECURSE ${WORK})
