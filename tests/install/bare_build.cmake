# Configures and builds the release preset as a machine with only a compiler,
# CMake and make would: GoogleTest, Google Benchmark and pybind11 hidden. The
# tool must build, and the configuration must say in one line each what it
# left out.
#   cmake -DSOURCE=... -DWORK=... -P bare_build.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --preset release -S ${SOURCE} -B ${WORK}
                -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
                -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring failed:\n${out}\n${err}")
endif()
foreach(line "GoogleTest not found: the tests are left out" "Google Benchmark not found: the benchmarks are left out"
             "Python package left out: ")
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "configuring did not say \"${line}\":\n${out}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT EXISTS ${WORK}/driver/quelbrandt)
  message(FATAL_ERROR "building failed:\n${out}\n${err}")
endif()
file(REMOVE_RECURSE ${WORK})
