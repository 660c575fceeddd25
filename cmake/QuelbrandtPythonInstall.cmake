# Installs the Python package where the interpreter it was built for looks
# below the prefix of this install (run by `cmake --install`, which decides
# the prefix, so it is asked then): the first of the interpreter's package
# folders (its site folders, a user base's site folder, sys.path) that lies
# in the prefix's library folder; with Debian's python3 that is
# /usr/local/lib/python3.11/dist-packages for /usr/local,
# /usr/lib/python3/dist-packages for /usr, and
# ~/.local/lib/python3.11/site-packages for ~/.local.
# A prefix with none of them gets QUELBRANDT_PYTHON_INSTALL_DIR below it, and
# one line that names the PYTHONPATH to set. PYTHONPATH itself is left out of
# the question: it is a user's setting, not where the interpreter looks.
#
# Set before it runs: QUELBRANDT_PYTHON (the interpreter),
# QUELBRANDT_PYTHON_INSTALL_DIR, QUELBRANDT_PYTHON_MODULE (the compiled
# module), QUELBRANDT_PYTHON_FILES (the package's other files) and
# QUELBRANDT_PYTHON_METADATA (its dist-info folder, which names the xarray
# engine).

set(question [=[
import os, site, sys
prefix = os.path.realpath(sys.argv[1])
folders = site.getsitepackages()
if site.ENABLE_USER_SITE:
    folders.append(site.getusersitepackages())
folders += [f for f in sys.path if f]
for folder in folders:
    real = os.path.realpath(folder)
    if real == prefix or os.path.commonpath([real, prefix]) != prefix:
        continue
    # Its own library folder: /usr/local/lib/... lies below /usr too.
    below = os.path.relpath(real, prefix)
    if below.split(os.sep)[0] in ("lib", sys.platlibdir) and os.path.basename(real) in ("site-packages", "dist-packages"):
        print(below, end="")
        break
]=])
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONPATH ${QUELBRANDT_PYTHON} -c "${question}"
                        ${CMAKE_INSTALL_PREFIX}
                RESULT_VARIABLE status OUTPUT_VARIABLE searched ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${QUELBRANDT_PYTHON} could not say where it looks for packages (${status}):\n${err}")
endif()
if(searched)
  set(folder ${CMAKE_INSTALL_PREFIX}/${searched})
else()
  set(folder ${CMAKE_INSTALL_PREFIX}/${QUELBRANDT_PYTHON_INSTALL_DIR})
endif()
file(INSTALL DESTINATION ${folder}/quelbrandt TYPE MODULE FILES ${QUELBRANDT_PYTHON_MODULE})
file(INSTALL DESTINATION ${folder}/quelbrandt TYPE FILE FILES ${QUELBRANDT_PYTHON_FILES})
file(INSTALL DESTINATION ${folder} TYPE DIRECTORY FILES ${QUELBRANDT_PYTHON_METADATA})
if(NOT searched)
  message(NOTICE "quelbrandt: ${QUELBRANDT_PYTHON} does not look in ${CMAKE_INSTALL_PREFIX}; "
                 "to import the Python package, set PYTHONPATH=${folder}")
endif()
