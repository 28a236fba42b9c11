# A component is one folder of sources: a static library of its *.cpp files and
# one GoogleTest executable per tests/*_test.cpp beside them.
#
#   kestrova_component(<target> <folder> [DEPS <targets>...] [LABEL <label>]
#                      [LABELLED <test names>...])
#
# Includes name their component: the server's folders are found from src/
# ("web_api/http/message.hpp"), the others from the project root
# ("common/result.hpp", "velloc/acquisition/metadata.hpp").
#
# LABEL goes to every test of the component (ctest -L <label>), or with LABELLED
# only to those test files (e.g. serve_test); the test executables of a label
# are also collected in the global property KESTROVA_TESTS_<label>, so that a
# build tree can build just them.
function(kestrova_component name dir)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS;LABELLED" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(sources)
    set(scope PUBLIC)
    add_library(${name} STATIC ${sources})
  else()
    set(scope INTERFACE)
    add_library(${name} INTERFACE)
  endif()
  target_link_libraries(${name} ${scope} ${ARG_DEPS})
  kestrova_include_root(root ${dir})
  target_include_directories(${name} ${scope} ${root})
  kestrova_tests(${name} ${dir}/tests LABEL ${ARG_LABEL} LABELLED ${ARG_LABELLED})
endfunction()

# One test executable per file, so a test that does not build yet stops only itself.
#
#   kestrova_tests(<library> <folder> [LABEL <label>] [LABELLED <test names>...])
function(kestrova_tests lib dir)
  cmake_parse_arguments(ARG "" "LABEL" "LABELLED" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(test_source IN LISTS tests)
    get_filename_component(test_name ${test_source} NAME_WE)
    set(target ${lib}_${test_name})
    add_executable(${target} ${test_source})
    target_link_libraries(${target} PRIVATE ${lib} kestrova_testsupport GTest::gtest_main GTest::gmock)
    set(properties TIMEOUT 300)
    if(ARG_LABEL AND (NOT ARG_LABELLED OR test_name IN_LIST ARG_LABELLED))
      list(APPEND properties LABELS ${ARG_LABEL})
      set_property(GLOBAL APPEND PROPERTY KESTROVA_TESTS_${ARG_LABEL} ${target})
    endif()
    # Listed when ctest starts, not after every link: a build runs no test.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endforeach()
endfunction()

# A target that builds every test executable of `label`.
function(kestrova_label_target target label)
  get_property(tests GLOBAL PROPERTY KESTROVA_TESTS_${label})
  add_custom_target(${target})
  if(tests)
    add_dependencies(${target} ${tests})
  endif()
endfunction()

# The include root of a source folder: src/ for the server's folders, else the
# project root.
function(kestrova_include_root out dir)
  cmake_path(APPEND PROJECT_SOURCE_DIR src OUTPUT_VARIABLE server_root)
  cmake_path(IS_PREFIX server_root ${dir} NORMALIZE in_server)
  if(in_server)
    set(${out} ${server_root} PARENT_SCOPE)
  else()
    set(${out} ${PROJECT_SOURCE_DIR} PARENT_SCOPE)
  endif()
endfunction()
