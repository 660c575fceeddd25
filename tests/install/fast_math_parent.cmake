# Builds the parent project (parent/) with -march=native -ffast-math and no
# build type, quelbrandt's sources added as its part, and checks that the
# part neither refuses the flags nor takes them: the configuration says in
# one line that the part's targets are optimised, the routines' compile line
# undoes fast-math after the parent's flags, the tool built there writes the
# sample's output, and on heights that are subnormal numbers it writes the
# same bytes as TOOL, this build's own; and what the routines give in a
# program of the parent's own, linked with its flags.
#   cmake -DSOURCE=... -DPARENT=... -DWORK=... -DCC=... -DCXX=... -DTOOL=... -DSAMPLE=... -DSAMPLE_SHA256=...
#         -P fast_math_parent.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

file(REMOVE_RECURSE ${WORK})
set(flags "-march=native -ffast-math")
run("configuring the parent" ${CMAKE_COMMAND} -S ${PARENT} -B ${WORK}/build -DQUELBRANDT_SOURCE=${SOURCE}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_FLAGS=${flags} -DCMAKE_CXX_FLAGS=${flags}
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
string(REGEX MATCHALL "[^\n]*quelbrandt: no build type[^\n]*" said "${run_out}")
if(NOT said STREQUAL "-- quelbrandt: no build type given: its targets are compiled with -O2")
  message(FATAL_ERROR "configuring the parent did not say how the part is compiled:\n${run_out}")
endif()
run("building the parent" ${CMAKE_COMMAND} --build ${WORK}/build --target quelbrandt subnormal_heights
    fast_math_program fast_math_program_relinked)

# The routines' compile line: the parent's flags, then the part's own.
file(READ ${WORK}/build/compile_commands.json commands)
string(REGEX MATCH "\"command\": \"[^\"]*FILLV\\.cpp\\.o[^\"]*\"" fillv "${commands}")
string(FIND "${fillv}" "-ffast-math" parents)
string(FIND "${fillv}" " -O2 " optimised)
string(FIND "${fillv}" " -fno-fast-math " undone)
string(FIND "${fillv}" " -ffp-contract=off" uncontracted)
if(parents EQUAL -1 OR optimised LESS parents OR undone LESS parents OR uncontracted LESS undone)
  message(FATAL_ERROR "FILLV is not compiled with -O2 and fast-math undone after the parent's flags:\n${fillv}")
endif()

# run_tool(WHAT TOOL DIR): a run of TOOL in DIR, which must say nothing on
# standard error.
function(run_tool what tool dir)
  run("${what}" ${CMAKE_COMMAND} -E chdir ${dir} ${tool})
  if(NOT run_err STREQUAL "")
    message(FATAL_ERROR "${what} wrote on standard error:\n${run_err}")
  endif()
endfunction()

set(built ${WORK}/build/quelbrandt/driver/quelbrandt)
file(MAKE_DIRECTORY ${WORK}/sample)
file(COPY ${SAMPLE} DESTINATION ${WORK}/sample)
run_tool("the parent's tool on the sample" ${built} ${WORK}/sample)
file(SHA256 ${WORK}/sample/fort.92 digest)
if(NOT digest STREQUAL SAMPLE_SHA256)
  message(FATAL_ERROR "the parent's tool wrote another output for the sample: ${digest}")
endif()

# Subnormal heights: a start-up that flushed them would make every mean zero.
foreach(dir subnormal-parent subnormal-own)
  file(MAKE_DIRECTORY ${WORK}/${dir})
  run("writing the subnormal heights" ${CMAKE_COMMAND} -E chdir ${WORK}/${dir} ${WORK}/build/subnormal_heights)
endforeach()
run_tool("the parent's tool on subnormal heights" ${built} ${WORK}/subnormal-parent)
run_tool("this build's tool on subnormal heights" ${TOOL} ${WORK}/subnormal-own)
file(READ ${WORK}/subnormal-own/fort.92 own HEX)
file(READ ${WORK}/subnormal-parent/fort.92 parents HEX)
# Point (2, 1), the mean of 1 and 2 units in the last place: 2 units, the
# value after the length word, little-endian.
string(SUBSTRING "${own}" 16 8 mean)
if(NOT mean STREQUAL "02000000")
  message(FATAL_ERROR "this build's tool wrote ${mean} at point (2, 1) of the subnormal heights, not 02000000")
endif()
if(NOT parents STREQUAL own)
  message(FATAL_ERROR "the parent's tool wrote other bytes than this build's for subnormal heights")
endif()

# A program of the parent's own, linked with -ffast-math, flushes subnormal
# numbers in its whole process, the routines included: the mean comes out
# as zero and -1 unit, read as -0.0, is not clipped. Linked with
# -fno-fast-math after the flags, it gets the tool's bits.
foreach(program fast_math_program:00000000\ 80000001 fast_math_program_relinked:00000002\ 00000000)
  string(REGEX MATCH "^([^:]*):(.*)$" _ "${program}")
  run("running ${CMAKE_MATCH_1}" ${WORK}/build/${CMAKE_MATCH_1})
  if(NOT run_out STREQUAL "${CMAKE_MATCH_2}\n")
    message(FATAL_ERROR "${CMAKE_MATCH_1} printed ${run_out}, not ${CMAKE_MATCH_2}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
