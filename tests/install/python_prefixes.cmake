# Installs the build three times and imports the Python package each time as
# the interpreter finds it for that prefix:
#   - a user base (PYTHONUSERBASE): the package lands in its site folder, with
#     no note, and imports with the interpreter's own search path, no
#     PYTHONPATH;
#   - /usr/local, staged through DESTDIR: the package lands in the folder that
#     the interpreter's site folders name below /usr/local/lib
#     (/usr/local/lib/python3.11/dist-packages for Debian's python3), with no
#     note; the staged copy imports;
#   - a prefix where the interpreter looks in no folder: one line names the
#     PYTHONPATH to set, and with it the package imports.
#   cmake -DBUILD_DIR=... -DPYTHON=... -DWORK=... -P python_prefixes.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

fresh_python_work()

# install(HOW PREFIX): installs the build to PREFIX; its standard error is left
# in install_err.
function(install how prefix)
  run("installing ${how}" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  set(install_err "${run_err}" PARENT_SCOPE)
endfunction()

# The package folder below ROOT, where its __init__.py lies.
function(package_folder root out)
  file(GLOB_RECURSE found ${root}/__init__.py)
  list(FILTER found INCLUDE REGEX "/quelbrandt/__init__\\.py$")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "not one Python package below ${root}: ${found}")
  endif()
  get_filename_component(package ${found} DIRECTORY)
  get_filename_component(folder ${package} DIRECTORY)
  set(${out} ${folder} PARENT_SCOPE)
endfunction()

function(no_note how)
  if(install_err MATCHES "PYTHONPATH")
    message(FATAL_ERROR "installing ${how} asked for a PYTHONPATH:\n${install_err}")
  endif()
endfunction()

# A user base: the interpreter's own site folder for it.
set(ENV{PYTHONUSERBASE} ${WORK}/user-base)
run("asking for the user base's site folder" ${PYTHON} -c "import site\nprint(site.getusersitepackages(), end='')")
set(user_site "${run_out}")
install("in a user base" ${WORK}/user-base)
no_note("in a user base")
package_folder(${WORK}/user-base folder)
if(NOT folder STREQUAL user_site)
  message(FATAL_ERROR "installed in a user base, the package is in ${folder}, not in its site folder ${user_site}")
endif()
imports("in a user base" ${PYTHON} ${user_site})
unset(ENV{PYTHONUSERBASE})

# /usr/local: one of the interpreter's site folders, when it has one there.
run("asking for the site folders" ${PYTHON} -c "import site\nprint('\\n'.join(site.getsitepackages()), end='')")
string(REPLACE "\n" ";" site_folders "${run_out}")
set(ENV{DESTDIR} ${WORK}/staged)
install("in /usr/local" /usr/local)
unset(ENV{DESTDIR})
package_folder(${WORK}/staged folder)
string(REPLACE "${WORK}/staged" "" installed "${folder}")
set(site_in_prefix "")
foreach(site IN LISTS site_folders)
  if(site MATCHES "^/usr/local/lib/")
    list(APPEND site_in_prefix ${site})
  endif()
endforeach()
if(site_in_prefix)
  no_note("in /usr/local")
  if(NOT installed IN_LIST site_in_prefix)
    message(FATAL_ERROR "installed in /usr/local, the package is in ${installed}, not in a site folder (${site_folders})")
  endif()
elseif(NOT install_err MATCHES "PYTHONPATH=${installed}\n")
  message(FATAL_ERROR "installed in /usr/local, where ${PYTHON} has no site folder, no PYTHONPATH was named:\n${install_err}")
endif()
set(ENV{PYTHONPATH} ${folder})
imports("in /usr/local, staged" ${PYTHON} ${folder})
unset(ENV{PYTHONPATH})

# A prefix the interpreter does not look in: the one line, and its PYTHONPATH.
set(prefix ${WORK}/elsewhere)
install("elsewhere" ${prefix})
string(REGEX MATCHALL "[^\n]*PYTHONPATH[^\n]*" notes "${install_err}")
string(REGEX MATCH "^quelbrandt: [^ ]+ does not look in ${prefix}; to import the Python package, set PYTHONPATH=(.+)$"
       note "${notes}")
set(named "${CMAKE_MATCH_1}")
if(NOT note OR NOT IS_DIRECTORY ${named}/quelbrandt)
  message(FATAL_ERROR "installing elsewhere did not name the PYTHONPATH of the package in one line:\n${install_err}")
endif()
set(ENV{PYTHONPATH} ${named})
imports("elsewhere" ${PYTHON} ${named})
unset(ENV{PYTHONPATH})
file(REMOVE_RECURSE ${WORK})
