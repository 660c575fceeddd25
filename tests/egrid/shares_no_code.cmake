# Fails when the object files OBJECTS define code that other objects could
# link to (nm's types T, W and i: functions, weak functions such as the
# copies of inline functions, indirect functions), or do not define the
# symbol TABLE. Data of the toolchain's own (exception-handling and sanitizer
# bookkeeping) holds no instructions and may be there.
#   cmake -DNM=... -DOBJECTS=... -DTABLE=... -P shares_no_code.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} -g --defined-only ${OBJECTS} RESULT_VARIABLE status OUTPUT_VARIABLE listing
                ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECTS}: ${err}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found OFF)
set(code "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
    set(type "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    if(type MATCHES "^[TWi]$")
      list(APPEND code "${name}")
    endif()
    if(name STREQUAL "${TABLE}")
      set(found ON)
    endif()
  endif()
endforeach()
if(code)
  list(JOIN code " " code)
  message(FATAL_ERROR "${OBJECTS} defines code that other objects could link to: ${code}")
endif()
if(NOT found)
  message(FATAL_ERROR "${OBJECTS} does not define ${TABLE}:\n${listing}")
endif()
