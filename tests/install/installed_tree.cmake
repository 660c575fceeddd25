# Installs the build into a prefix of its own, checks what lands there, and
# builds and runs the consumer project against it, once through
# find_package(quelbrandt) and once through pkg-config.
#   cmake -DBUILD_DIR=... -DCONSUMER=... -DWORK=... -DCXX=... [-DPKG_CONFIG=...] -P installed_tree.cmake
cmake_minimum_required(VERSION 3.25)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run("installing" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The public headers and nothing else of the sources.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
list(SORT headers)
if(NOT headers STREQUAL "quelbrandt/egrid.hpp;quelbrandt/unitio.hpp")
  message(FATAL_ERROR "installed headers: ${headers}")
endif()
foreach(file bin/quelbrandt share/man/man1/quelbrandt.1)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# FILLV's console line is what the consumer prints; its checks decide its status.
set(expected_line " dimensions in FILLV             3            3            2\n")

run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/consumer
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release)
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK}/consumer)
run("running the consumer" ${WORK}/consumer/consumer)
if(NOT run_out STREQUAL expected_line)
  message(FATAL_ERROR "the consumer printed:\n${run_out}")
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
  run("building the consumer with pkg-config" ${CXX} -std=c++20 ${CONSUMER}/consumer.cpp ${flags}
      -o ${WORK}/consumer-pc)
  run("running the consumer built with pkg-config" ${WORK}/consumer-pc)
  if(NOT run_out STREQUAL expected_line)
    message(FATAL_ERROR "the consumer built with pkg-config printed:\n${run_out}")
  endif()
endif()
file(REMOVE_RECURSE ${WORK})
