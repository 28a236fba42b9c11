# A component is one folder of sources: a static library of its *.cpp files and
# one GoogleTest executable of the tests/*_test.cpp beside them.
#
#   kestrova_component(<target> <folder> [DEPS <targets>...] [LABEL <label>]
#                      [LABELLED <test names>...] [ALONE <test names>...])
#
# Includes name their component: the server's folders are found from src/
# ("web_api/http/message.hpp"), the others from the project root
# ("common/result.hpp", "velloc/acquisition/metadata.hpp").
#
# LABEL goes to every test of the component (ctest -L <label>), or with LABELLED
# only to those test files (e.g. serve_test); the test executables of a label
# are also collected in the global property KESTROVA_TESTS_<label>, so that a
# build tree can build just them.
set(KESTROVA_UNITY_BATCH 8 CACHE STRING "Source files compiled per compiler run")

function(kestrova_component name dir)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS;LABELLED;ALONE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(sources)
    set(scope PUBLIC)
    add_library(${name} STATIC ${sources})
    # A compiler run takes a batch of the folder's sources: they share the
    # same heavy headers and much of the same coroutine machinery.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTROVA_UNITY_BATCH})
  else()
    set(scope INTERFACE)
    add_library(${name} INTERFACE)
  endif()
  target_link_libraries(${name} ${scope} ${ARG_DEPS})
  kestrova_include_root(root ${dir})
  target_include_directories(${name} ${scope} ${root})
  kestrova_tests(${name} ${dir}/tests LABEL ${ARG_LABEL} LABELLED ${ARG_LABELLED} ALONE ${ARG_ALONE})
endfunction()

# The tests of one folder are one GoogleTest executable, `<library>_tests`,
# compiled in batches of KESTROVA_UNITY_BATCH files per compiler run: a run pays
# once for the Asio and GoogleTest headers and for the coroutine machinery its
# files share, which is most of what a single asynchronous test file costs. Each
# file keeps its helpers in a namespace named after it, so batched files do not
# collide. With LABELLED, the named files are an executable of their own,
# `<library>_<label>_tests`, so that a build of the label builds only them. A
# file named in ALONE (one that replaces a process-wide function such as
# operator new) is an executable of its own, `<library>_<test name>`, so that
# its replacement reaches no other test.
#
#   kestrova_tests(<library> <folder> [LABEL <label>] [LABELLED <test names>...]
#                  [ALONE <test names>...])
function(kestrova_tests lib dir)
  cmake_parse_arguments(ARG "" "LABEL" "LABELLED;ALONE" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  set(labelled)
  set(others)
  foreach(test_source IN LISTS tests)
    get_filename_component(test_name ${test_source} NAME_WE)
    set(label ${ARG_LABEL})
    if(ARG_LABELLED AND NOT test_name IN_LIST ARG_LABELLED)
      set(label "")
    endif()
    if(test_name IN_LIST ARG_ALONE)
      kestrova_test_executable(${lib}_${test_name} ${lib} "${label}" ${test_source})
    elseif(label AND ARG_LABELLED)
      list(APPEND labelled ${test_source})
    else()
      list(APPEND others ${test_source})
    endif()
  endforeach()
  kestrova_test_executable(${lib}_${ARG_LABEL}_tests ${lib} "${ARG_LABEL}" ${labelled})
  set(others_label ${ARG_LABEL})
  if(ARG_LABELLED)
    set(others_label "")
  endif()
  kestrova_test_executable(${lib}_tests ${lib} "${others_label}" ${others})
endfunction()

# One test executable of `sources` (none: no executable), its tests listed for
# ctest one by one, each run in a process of its own.
#
#   kestrova_test_executable(<target> <library> <label or ""> <sources>...)
function(kestrova_test_executable target lib label)
  set(sources ${ARGN})
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${lib} kestrova_testsupport GTest::gtest_main GTest::gmock)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTROVA_UNITY_BATCH})
  # The libraries under test keep the build's optimisation; the tests' own code
  # does not need it, and a batch of coroutine tests compiles in about two
  # thirds of the time without.
  target_compile_options(${target} PRIVATE -O0)
  set(properties TIMEOUT 300)
  if(label)
    list(APPEND properties LABELS ${label})
    set_property(GLOBAL APPEND PROPERTY KESTROVA_TESTS_${label} ${target})
  endif()
  # Listed when ctest starts, not after every link: a build runs no test.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# A target that builds every test executable of `label`.
function(kestrova_label_target target label)
  get_property(tests GLOBAL PROPERTY KESTROVA_TESTS_${label})
  add_custom_target(${target})
  if(tests)
    add_dependencies(${target} ${tests})
  endif()
endfunction()

# Libraries whose loops carry the data compile at -O3 in a Release build: only
# there does GCC vectorise their per-sample loops. Event parsing runs about twice
# as fast, pedestal corrections three times, CSV export a sixth faster. The rest
# keeps the build's -O2 (see the top CMakeLists.txt).
#
#   kestrova_fast_loops(<target>...)
function(kestrova_fast_loops)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O3>)
  endforeach()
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
