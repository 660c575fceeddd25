# Builds the project with BUILD_SHARED_LIBS, installs it and checks that the
# package's libraries are shared ones, versioned and exporting their public
# names only, that the consumer links and runs with, while the tool stays one
# static file that writes the sample's output; and that a program linked
# through pkg-config finds them as docs/libraries.md says.
#   cmake -DSOURCE=... -DCONSUMER=... -DWORK=... -DCXX=... -DOBJDUMP=... -DREADELF=... -DNM=...
#         -DVERSION_MAJOR=... -DSAMPLE=... -DSAMPLE_SHA256=... [-DPYTHON=...] [-DPKG_CONFIG=...]
#         -P shared_build.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/consumer_checks.cmake)

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run("configuring" ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=ON -DQUELBRANDT_STATIC=ON -DQUELBRANDT_BUILD_TESTS=OFF -DQUELBRANDT_BUILD_BENCH=OFF
    -DQUELBRANDT_BUILD_EXAMPLES=OFF)
run("building" ${CMAKE_COMMAND} --build ${WORK}/build)
run("installing" ${CMAKE_COMMAND} --install ${WORK}/build --prefix ${prefix})

foreach(library quelbrandt_egrid quelbrandt_unitio)
  if(NOT EXISTS ${prefix}/lib/lib${library}.so OR EXISTS ${prefix}/lib/lib${library}.a)
    message(FATAL_ERROR "lib${library} is not installed as a shared library only")
  endif()
endforeach()

# Each library's SONAME carries the major version, and it exports only names
# that its public header declares: every defined dynamic symbol lies in the
# library's namespace, outside its detail namespace, and each part of its
# qualified name (a class, a member, a function) is a name that the header
# declares outside comments, so nothing of an inner namespace (the vector
# targets, the unit layer's context state) shows.
set(exported_egrid "egrid::FILLV(")
set(exported_unitio "unitio::Context::open_old(")
foreach(library egrid unitio)
  set(file ${prefix}/lib/libquelbrandt_${library}.so)
  set(soname libquelbrandt_${library}.so.${VERSION_MAJOR})
  run("reading the dynamic section of libquelbrandt_${library}" ${READELF} -d ${file})
  if(NOT run_out MATCHES "\\(SONAME\\) +Library soname: \\[${soname}\\]" OR NOT EXISTS ${prefix}/lib/${soname})
    message(FATAL_ERROR "libquelbrandt_${library} is not installed with the SONAME ${soname}:\n${run_out}")
  endif()
  file(READ ${prefix}/include/quelbrandt/${library}.hpp header)
  string(REGEX REPLACE "//[^\n]*" "" declared "${header}")
  run("listing the exported symbols of libquelbrandt_${library}" ${NM} -D --defined-only -C ${file})
  string(REGEX MATCHALL "[^\n]+" symbols "${run_out}")
  set(public "")
  set(inner "")
  foreach(line IN LISTS symbols)
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
    string(REGEX REPLACE "^(typeinfo name for |typeinfo for |vtable for )" "" qualified "${name}")
    string(REGEX REPLACE "\\(.*" "" qualified "${qualified}")
    string(REPLACE "::" ";" parts "${qualified}")
    list(POP_FRONT parts namespace)
    set(declared_here ON)
    foreach(part IN LISTS parts)
      string(REGEX REPLACE "^~" "" part "${part}")
      if(NOT part MATCHES "^[A-Za-z_][A-Za-z0-9_]*$" OR NOT declared MATCHES "[^A-Za-z0-9_]${part}[^A-Za-z0-9_]")
        set(declared_here OFF)
      endif()
    endforeach()
    if(namespace STREQUAL library AND parts AND declared_here AND NOT parts MATCHES "(^|;)detail(;|$)")
      list(APPEND public "${name}")
    else()
      list(APPEND inner "${name}")
    endif()
  endforeach()
  if(inner OR NOT public)
    list(JOIN inner "\n" inner)
    message(FATAL_ERROR "libquelbrandt_${library} exports names that its header does not declare:\n${inner}\n(all: ${run_out})")
  endif()
  list(JOIN public "\n" public)
  string(FIND "${public}" "${exported_${library}}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "libquelbrandt_${library} does not export ${exported_${library}}...:\n${public}")
  endif()
endforeach()

# The tool needs no shared library at all: it is linked statically.
run("reading the tool's dynamic section" ${OBJDUMP} -p ${prefix}/bin/quelbrandt)
if(run_out MATCHES "NEEDED|INTERP")
  message(FATAL_ERROR "bin/quelbrandt is not one static file:\n${run_out}")
endif()
set(sample_dir ${WORK}/sample)
file(MAKE_DIRECTORY ${sample_dir})
file(COPY ${SAMPLE} DESTINATION ${sample_dir})
execute_process(COMMAND ${prefix}/bin/quelbrandt WORKING_DIRECTORY ${sample_dir} RESULT_VARIABLE status
                OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the tool failed on the sample (${status}):\n${err}")
endif()
file(SHA256 ${sample_dir}/fort.92 digest)
if(NOT digest STREQUAL SAMPLE_SHA256)
  message(FATAL_ERROR "the tool wrote another output for the sample: ${digest}")
endif()

run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/consumer -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix})
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK}/consumer)
run("reading the consumer's dynamic section" ${OBJDUMP} -p ${WORK}/consumer/consumer)
if(NOT run_out MATCHES "NEEDED +libquelbrandt_egrid.so")
  message(FATAL_ERROR "the consumer does not use the shared library:\n${run_out}")
endif()
check_consumer("against the shared libraries" ${WORK}/consumer)

# Through pkg-config, below a prefix that the dynamic loader does not search:
# a program linked as docs/libraries.md says records the libraries' folder
# and starts in an empty environment; linked without it, it does not start.
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  run("asking pkg-config" ${PKG_CONFIG} --cflags --libs quelbrandt)
  string(STRIP "${run_out}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run("asking pkg-config for the libraries' folder" ${PKG_CONFIG} --variable=libdir quelbrandt)
  string(STRIP "${run_out}" libdir)
  set(dir ${WORK}/consumer-pkg-config)
  file(MAKE_DIRECTORY ${dir})
  run("building the consumer with pkg-config" ${CXX} -std=c++17 ${CONSUMER}/consumer.cpp ${flags}
      -Wl,-rpath,${libdir} -o ${dir}/consumer)
  run("building the consumer with pkg-config, without the folder" ${CXX} -std=c++17 ${CONSUMER}/consumer.cpp
      ${flags} -o ${dir}/consumer-without-the-folder)
  run("running the consumer built with pkg-config" env -i ${dir}/consumer)
  if(NOT run_err STREQUAL consumer_err)
    message(FATAL_ERROR "the consumer built with pkg-config wrote on standard error:\n${run_err}")
  endif()
  execute_process(COMMAND env -i ${dir}/consumer-without-the-folder RESULT_VARIABLE status ERROR_VARIABLE err)
  if(status EQUAL 0 OR NOT err MATCHES "error while loading shared libraries: libquelbrandt_")
    message(FATAL_ERROR "the consumer built without the libraries' folder started (${status}):\n${err}")
  endif()
endif()

# Where this build makes the Python package, the prefix's copy imports and
# runs with the libraries shared: the module needs none of them beside it.
if(PYTHON)
  file(GLOB package_dirs ${prefix}/lib/python*/site-packages)
  if(NOT package_dirs)
    message(FATAL_ERROR "the Python package is not installed under ${prefix}/lib")
  endif()
  run("running the installed Python package" ${CMAKE_COMMAND} -E env PYTHONPATH=${package_dirs} ${PYTHON} -c
      "import numpy, quelbrandt\nprint(quelbrandt.fillv(numpy.zeros((3, 2), numpy.float32))[1])")
  if(NOT run_out STREQUAL "[' dimensions in FILLV             3            3            2']\n")
    message(FATAL_ERROR "the installed Python package printed:\n${run_out}")
  endif()
endif()
file(REMOVE_RECURSE ${WORK})
