# tools/check and tools/check-format, run from a copy in a tree without .git,
# the first with fake cmake and ctest (and a tools/install-deps that finds
# everything there), the second with the real clang-format:
#   - check-format finds the C and C++ files in the tree itself, leaves out
#     build/ and any folder that holds a CMakeCache.txt, and names in one line
#     the files that are not laid out as .clang-format says;
#   - check runs its steps in order and ends with one verdict line and its
#     time: passed, with the count of the tests that did not run; or the step
#     that failed, with its status, which is the check's own.
#   cmake -DSOURCE=... -DWORK=... -DCLANG_FORMAT=... -P check_scripts.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
set(tree ${WORK}/tree)
foreach(file tools/check tools/check-format .clang-format)
  configure_file(${SOURCE}/${file} ${tree}/${file} COPYONLY)
endforeach()
file(WRITE ${tree}/tools/install-deps "exit 0\n")

# Fakes on PATH before the system's: each notes its arguments; cmake fails
# with status 8 on the workflow named by FAKE_FAIL, and prints a ctest
# summary with two tests that did not run for the ci workflow.
get_filename_component(clang_format_dir ${CLANG_FORMAT} DIRECTORY)
set(bin ${WORK}/bin)
file(WRITE ${bin}/cmake "#!/bin/sh
echo \"$*\" >> \"$FAKE_LOG/cmake\"
[ \"$*\" = \"--workflow --preset $FAKE_FAIL\" ] && exit 8
if [ \"$*\" = '--workflow --preset ci' ]; then
    printf 'The following tests did not run:\\n\\t 12 - doc.manpage (Skipped)\\n\\t 40 - e2e.a_case (Skipped)\\n'
fi
exit 0
")
file(WRITE ${bin}/ctest "#!/bin/sh\necho \"$*\" >> \"$FAKE_LOG/ctest\"\n")
file(CHMOD ${bin}/cmake ${bin}/ctest PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(path "${bin}:${clang_format_dir}:/usr/bin:/bin")

# check(SCRIPT FAIL): runs tools/SCRIPT in the tree; its status, output and
# calls in status, out, err, cmake_calls and ctest_calls.
function(check script fail)
  file(REMOVE_RECURSE ${WORK}/log)
  file(MAKE_DIRECTORY ${WORK}/log)
  execute_process(COMMAND env -i PATH=${path} HOME=${WORK} TMPDIR=${WORK} FAKE_LOG=${WORK}/log FAKE_FAIL=${fail}
                          bash ${tree}/tools/${script}
                  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                  INPUT_FILE /dev/null)
  foreach(tool cmake ctest)
    set(calls "")
    if(EXISTS ${WORK}/log/${tool})
      file(STRINGS ${WORK}/log/${tool} calls)
    endif()
    set(${tool}_calls "${calls}" PARENT_SCOPE)
  endforeach()
  set(status ${status} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# expect(WHAT CONDITION): stops the check, with what the script said, unless
# CONDITION (the words of an if()) holds.
function(expect what condition)
  cmake_language(EVAL CODE "if(NOT (${condition}))
    message(FATAL_ERROR [[${what}: status ${status}
standard output:
${out}
standard error:
${err}]])
  endif()")
endfunction()

# The layout: one file laid out well, one not; the same bad layout in build/
# and in a build folder elsewhere is left out.
set(bad "int  f( ){return 1;}\n")
file(WRITE ${tree}/src/good.cpp "int f() { return 1; }\n")
file(WRITE ${tree}/src/sub/bad.hpp "${bad}")
file(WRITE ${tree}/build/release/made.cpp "${bad}")
file(WRITE ${tree}/out/CMakeCache.txt "")
file(WRITE ${tree}/out/made.cpp "${bad}")
check(check-format none)
set(line "check-format: not laid out as .clang-format says (clang-format -i FILE mends it): src/sub/bad.hpp\n")
expect("check-format did not name src/sub/bad.hpp alone" "status EQUAL 1 AND out STREQUAL \"\" AND err STREQUAL line")

check(check none)
expect("check went on after the layout failed" "status EQUAL 1 AND cmake_calls STREQUAL \"\"")
string(REGEX MATCH "[^\n]*\n$" verdict "${err}")
expect("check's verdict on the layout" "verdict MATCHES \"^check: FAILED at format \\\\(status 1\\\\) after 0 min [0-9][0-9] s\\n$\"")

file(WRITE ${tree}/src/sub/bad.hpp "int f() { return 1; }\n")
check(check-format none)
expect("check-format refused a tree laid out well" "status EQUAL 0 AND err STREQUAL \"\"")

# Every step in order, and the verdict with the tests that did not run.
check(check none)
set(workflows "--workflow --preset ci;--workflow --preset clang-release;--workflow --preset debug;--workflow --preset sanitize;--workflow --preset aarch64;--workflow --preset s390x")
expect("check did not run every workflow in order" "status EQUAL 0 AND cmake_calls STREQUAL workflows")
expect("check did not run the whole-run tests of each cross build"
       "ctest_calls STREQUAL \"--preset runs-on-aarch64;--preset runs-on-s390x\"")
string(REGEX MATCH "[^\n]*\n$" verdict "${out}")
set(steps "dependencies format ci clang-release debug sanitize aarch64 runs-on-aarch64 s390x runs-on-s390x")
expect("check's verdict after every step"
       "err STREQUAL \"\" AND verdict MATCHES \"^check: passed: ${steps} in 0 min [0-9][0-9] s \\\\(2 tests skipped, named above\\\\)\\n$\"")

# A step that fails ends the check with its status; nothing after it runs.
check(check debug)
string(REGEX MATCH "[^\n]*\n$" verdict "${err}")
expect("check did not stop at the failed debug workflow with its status"
       "status EQUAL 8 AND verdict MATCHES \"^check: FAILED at debug \\\\(status 8\\\\) after 0 min [0-9][0-9] s\\n$\"")
list(LENGTH cmake_calls count)
expect("check went on after the debug workflow failed" "count EQUAL 3 AND ctest_calls STREQUAL \"\"")
file(REMOVE_RECURSE ${WORK})
