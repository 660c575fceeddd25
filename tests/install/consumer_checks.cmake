# check_consumer(HOW DIR): runs the consumer built in DIR, its program of
# record files and the user of its shared library, and stops the check when
# any did not answer as it should.
include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

# The consumer closes its standard output and writes the line it got through
# its console, with the line's place, to standard error.
set(consumer_err " dimensions in FILLV             3            3            2 (FILLV 73)\n")
set(plugin_out "sum 73.75, line of 60 characters\n")
# The program of record files writes a record to a file it names, in an empty
# environment, reads it back, and reads on to the end of the file (217), one
# record after the one it wrote.
set(records_out "read back 1.5 -2 4.25\nfailure 217 at record 2\n")
function(check_consumer how dir)
  run("running the consumer built ${how}" ${dir}/consumer)
  if(NOT run_out STREQUAL "" OR NOT run_err STREQUAL consumer_err)
    message(FATAL_ERROR "the consumer built ${how} wrote on standard output:\n${run_out}\nand on standard error:\n${run_err}")
  endif()
  file(REMOVE_RECURSE ${dir}/records-run)
  file(MAKE_DIRECTORY ${dir}/records-run)
  run("running the program of record files built ${how}" env -i ${dir}/records ${dir}/records-run/mine.rec)
  file(SIZE ${dir}/records-run/mine.rec size)
  if(NOT run_out STREQUAL records_out OR NOT size EQUAL 20)
    message(FATAL_ERROR "the program of record files built ${how} printed:\n${run_out}\nand left ${size} bytes")
  endif()
  run("running the user of the shared library built ${how}" ${dir}/plugin_user)
  if(NOT run_out STREQUAL plugin_out)
    message(FATAL_ERROR "the user of the shared library built ${how} printed:\n${run_out}")
  endif()
endfunction()
