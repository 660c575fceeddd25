# check_consumer(HOW DIR): runs the consumer built in DIR and the user of its
# shared library, and stops the check when either did not answer as it should.
include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

# The consumer closes its standard output and writes the line it got through
# its console, with the line's place, to standard error.
set(consumer_err " dimensions in FILLV             3            3            2 (FILLV 73)\n")
set(plugin_out "sum 73.75, line of 60 characters\n")
function(check_consumer how dir)
  run("running the consumer built ${how}" ${dir}/consumer)
  if(NOT run_out STREQUAL "" OR NOT run_err STREQUAL consumer_err)
    message(FATAL_ERROR "the consumer built ${how} wrote on standard output:\n${run_out}\nand on standard error:\n${run_err}")
  endif()
  run("running the user of the shared library built ${how}" ${dir}/plugin_user)
  if(NOT run_out STREQUAL plugin_out)
    message(FATAL_ERROR "the user of the shared library built ${how} printed:\n${run_out}")
  endif()
endfunction()
