# The recipe of docs/python.md for a virtual environment that sees the
# system's packages: made with the interpreter's venv module, the package
# installed into it by its own pip from a copy of the sources (pip builds in
# the tree it is given), nothing downloaded, and imported by its own interpreter.
# Exits 77, saying why, when the interpreter cannot make an environment with
# pip (Debian: python3-venv).
#   cmake -DSOURCE=... -DPYTHON=... -DWORK=... -P pip_in_a_venv.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

fresh_python_work()

set(venv ${WORK}/venv)
execute_process(COMMAND ${PYTHON} -m venv --system-site-packages ${venv} RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  string(STRIP "${out}${err}" said)
  string(REGEX REPLACE "\n.*" "" said "${said}")
  message("SKIPPED: ${PYTHON} cannot make a virtual environment with pip here (${said}); "
          "tools/install-deps tests installs python3-venv")
  file(REMOVE_RECURSE ${WORK})
  cmake_language(EXIT 77)
endif()

file(GLOB entries RELATIVE ${SOURCE} ${SOURCE}/*)
list(REMOVE_ITEM entries .git build)
foreach(entry IN LISTS entries)
  file(COPY ${SOURCE}/${entry} DESTINATION ${WORK}/source)
endforeach()
run("installing with the environment's pip" ${venv}/bin/pip install --no-build-isolation --no-index ${WORK}/source)
file(GLOB site ${venv}/lib/python*/site-packages)
if(NOT EXISTS ${site}/quelbrandt)
  message(FATAL_ERROR "the environment's pip put no package in ${venv}/lib/python*/site-packages")
endif()
imports("into a virtual environment" ${venv}/bin/python ${site})
file(REMOVE_RECURSE ${WORK})
