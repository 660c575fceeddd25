# One library of the project, its sources said once and compiled once.
#
# quelbrandt_add_library(NAME HEADER header [USES target...] SOURCES source...)
#   quelbrandt_NAME_objects: the compiled sources, position-independent, with
#     the project's flags and hidden symbols; the tool and the Python module
#     link these objects themselves, so that neither needs a library of the
#     project beside it.
#   quelbrandt_NAME (alias quelbrandt::NAME): the installed library made of
#     those objects, static or shared as BUILD_SHARED_LIBS says. Shared, it
#     exports only what the public header marks with its export macro, and
#     its SONAME carries the project's major version.
#   quelbrandt_NAME_internals: the objects with the folder's own headers, for
#     the tests of the library's inner parts (hidden from any shared library).
# USES names header-only libraries that the public header includes: all three
# take them. Sources that need options of their own are added to
# quelbrandt_NAME_objects by the caller.
function(quelbrandt_add_library name)
  cmake_parse_arguments(arg "" "HEADER" "USES;SOURCES" ${ARGN})
  set(objects quelbrandt_${name}_objects)
  add_library(${objects} OBJECT ${arg_SOURCES})
  target_include_directories(${objects} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_features(${objects} PUBLIC cxx_std_17)
  target_link_libraries(${objects} PUBLIC ${arg_USES} PRIVATE quelbrandt_flags)
  set_target_properties(${objects} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)

  set(library quelbrandt_${name})
  add_library(${library} $<TARGET_OBJECTS:${objects}>)
  add_library(quelbrandt::${name} ALIAS ${library})
  target_sources(${library} PUBLIC FILE_SET HEADERS BASE_DIRS include FILES ${arg_HEADER})
  target_compile_features(${library} PUBLIC cxx_std_17)
  target_link_libraries(${library} PUBLIC ${arg_USES})
  set_target_properties(${library} PROPERTIES
    EXPORT_NAME ${name}
    LINKER_LANGUAGE CXX
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  get_target_property(type ${library} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    # The link of a shared library pins the floating-point start-up too.
    target_link_libraries(${library} PRIVATE $<BUILD_INTERFACE:quelbrandt_flags>)
    # It exports the library's own names only: the standard library marks its
    # namespace visible, so that what its inline code keeps (the digit table
    # of std::to_chars) would otherwise be exported as well.
    set(exports ${CMAKE_CURRENT_BINARY_DIR}/${library}.exports)
    file(WRITE ${exports} "{\n  global: extern \"C++\" {\n    ${name}::*;\n    \"typeinfo for ${name}::*\";\n"
                          "    \"typeinfo name for ${name}::*\";\n    \"vtable for ${name}::*\";\n  };\n  local: *;\n};\n")
    target_link_options(${library} PRIVATE "LINKER:--version-script=${exports}")
    set_property(TARGET ${library} APPEND PROPERTY LINK_DEPENDS ${exports})
  endif()

  add_library(${library}_internals INTERFACE)
  target_sources(${library}_internals INTERFACE $<TARGET_OBJECTS:${objects}>)
  target_include_directories(${library}_internals INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}
                                                            ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_features(${library}_internals INTERFACE cxx_std_17)
  target_link_libraries(${library}_internals INTERFACE ${arg_USES})
endfunction()
