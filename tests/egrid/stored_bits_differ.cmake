# The stored-bits check against a table in which one result differs, as a
# build that gives other bits would see it: it must fail and name that
# routine and case, and no other.
#   cmake -DCHECK=<egrid_stored_bits> -DTABLE=<stored_bits.txt> -DWORK=<folder> -P stored_bits_differ.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(READ ${TABLE} table)
string(REGEX MATCH "\nCOEFJ stencil_nans [0-9a-f]+\n" line "${table}")
if(line STREQUAL "")
  message(FATAL_ERROR "the table holds no line for COEFJ stencil_nans")
endif()
string(REPLACE "${line}" "\nCOEFJ stencil_nans 0000000000000000\n" changed "${table}")
file(WRITE ${WORK}/changed.txt "${changed}")
execute_process(COMMAND ${CHECK} check ${WORK}/changed.txt RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE ", this build gives [0-9a-f]+\n" ", this build gives <digest>\n" said "${out}")
set(expected "COEFJ stencil_nans: stored 0000000000000000, this build gives <digest>\n1 results differ from the stored bits in ${WORK}/changed.txt\n")
if(NOT status EQUAL 1 OR NOT said STREQUAL expected OR NOT err STREQUAL "")
  message(FATAL_ERROR "status ${status}, said:\n${out}${err}\nexpected status 1 and:\n${expected}")
endif()
file(REMOVE_RECURSE ${WORK})
