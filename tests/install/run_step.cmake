# run(WHAT COMMAND...): runs one step of an install check and stops the check,
# with the step's output, when it fails; its output is left in run_out and
# run_err for the caller.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
  set(run_err "${err}" PARENT_SCOPE)
endfunction()

# fresh_python_work(): empties WORK and makes WORK/home the check's HOME, with
# nothing of the user's own Python set-up (no PYTHONPATH, no user base, no
# DESTDIR) and a pip that keeps no cache and asks nothing.
macro(fresh_python_work)
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK}/home)
  unset(ENV{PYTHONPATH})
  unset(ENV{PYTHONUSERBASE})
  unset(ENV{PYTHONNOUSERSITE})
  unset(ENV{DESTDIR})
  set(ENV{HOME} ${WORK}/home)
  set(ENV{PIP_NO_CACHE_DIR} 1)
  set(ENV{PIP_DISABLE_PIP_VERSION_CHECK} 1)
  set(ENV{PIP_ROOT_USER_ACTION} ignore)
endmacro()

# imports(HOW PYTHON FOLDER): PYTHON, from a folder of its own in WORK,
# imports the package from FOLDER and runs FILLV with it.
function(imports how python folder)
  string(MAKE_C_IDENTIFIER "${how}" name)
  file(MAKE_DIRECTORY ${WORK}/run-${name})
  execute_process(COMMAND ${python} -c
                  "import numpy, quelbrandt\nprint(quelbrandt.__file__)\nprint(quelbrandt.fillv(numpy.zeros((3, 2), numpy.float32))[1])"
                  WORKING_DIRECTORY ${WORK}/run-${name} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(expected "${folder}/quelbrandt/__init__.py\n[' dimensions in FILLV             3            3            2']\n")
  if(NOT status EQUAL 0 OR NOT out STREQUAL expected)
    message(FATAL_ERROR "the package installed ${how} did not import from ${folder} (${status}):\n${out}\n${err}")
  endif()
endfunction()
