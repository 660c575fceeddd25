# Registers the project's tests, each with its labels and environment.
#
# quelbrandt_add_test(NAME SOURCES src... [LIBS lib...] [LABELS label...] [ENVIRONMENT var=value...])
#   builds one GoogleTest executable; each of its cases becomes a CTest test
#   named after the case. Where QUELBRANDT_WHOLE_RUNS is on, the executable
#   also runs once whole, all its cases in one process, as whole.NAME, so that
#   state one case leaves behind for the next shows.
# quelbrandt_add_test(NAME COMMAND word... [LABELS ...] [ENVIRONMENT ...] [SKIP_RETURN_CODE n] [TIMEOUT s])
#   one CTest test that runs a command.
# quelbrandt_add_memcheck_twin(NAME [ARGS word...] [LABELS ...] [ENVIRONMENT ...])
#   runs GoogleTest executable NAME once more, whole, as test memcheck.NAME,
#   with the program under test run by valgrind's memcheck: the dynamically
#   linked twin, whose allocations valgrind can follow. Nothing when valgrind
#   is missing.

include(GoogleTest)
find_package(Threads REQUIRED)

function(quelbrandt_add_test name)
  cmake_parse_arguments(arg "" "SKIP_RETURN_CODE;TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT;COMMAND" ${ARGN})
  if(arg_COMMAND)
    add_test(NAME ${name} COMMAND ${arg_COMMAND})
    set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS}")
    if(arg_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
    endif()
    if(DEFINED arg_SKIP_RETURN_CODE)
      set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${arg_SKIP_RETURN_CODE})
    endif()
    if(DEFINED arg_TIMEOUT)
      set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT})
    endif()
    return()
  endif()
  add_executable(${name} ${arg_SOURCES})
  # Threads for every case that starts some (the layer's and the routines'
  # tests of calls from several threads).
  target_link_libraries(${name} PRIVATE ${arg_LIBS} quelbrandt_test_support GTest::gtest GTest::gtest_main
                                        Threads::Threads $<BUILD_INTERFACE:quelbrandt_flags>)
  set(properties LABELS "${arg_LABELS}")
  if(arg_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    NO_PRETTY_VALUES
    PROPERTIES ${properties}
    DISCOVERY_TIMEOUT 60)
  if(QUELBRANDT_WHOLE_RUNS)
    add_test(NAME whole.${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(whole.${name} PROPERTIES LABELS "whole;${arg_LABELS}")
    if(arg_ENVIRONMENT)
      set_tests_properties(whole.${name} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
    endif()
  endif()
endfunction()

find_program(VALGRIND valgrind)
if(NOT VALGRIND)
  message(STATUS "valgrind not found: the memcheck twins of the end-to-end tests are left out")
endif()
# valgrind as every test runs it. Without its gdbserver: a program killed by a
# signal would leave the server's FIFOs in the system's temporary folder.
set(QUELBRANDT_VALGRIND ${VALGRIND} -q --vgdb=no)

function(quelbrandt_add_memcheck_twin name)
  cmake_parse_arguments(arg "" "" "ARGS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT VALGRIND)
    return()
  endif()
  if(QUELBRANDT_STATIC)
    add_dependencies(${name} quelbrandt_dynamic)
  endif()
  list(JOIN QUELBRANDT_VALGRIND " " valgrind)
  set(memcheck "${valgrind} --tool=memcheck --error-exitcode=99 --track-origins=yes --leak-check=no --run-libc-freeres=no --run-cxx-freeres=no")
  add_test(NAME memcheck.${name} COMMAND ${name} ${arg_ARGS})
  set_tests_properties(memcheck.${name} PROPERTIES
    LABELS "memcheck;${arg_LABELS}"
    TIMEOUT 1500
    ENVIRONMENT "QUELBRANDT_TEST_TIME_LIMIT=600;QUELBRANDT_E2E_BINARY=${QUELBRANDT_DYNAMIC_BINARY};QUELBRANDT_E2E_WRAPPER=${memcheck};${arg_ENVIRONMENT}")
endfunction()
