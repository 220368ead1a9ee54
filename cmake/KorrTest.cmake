include(${CMAKE_CURRENT_LIST_DIR}/KorrTargets.cmake)

# korr_add_test(NAME [UNITY] SOURCES src... [LIBS lib...] [COST seconds])
# One test program per component. It links the appliance sandbox, whose main()
# enters a private namespace and chroot before any test runs, so every test
# uses the appliance's literal paths against a throw-away tree.
# UNITY compiles the test files in batches of KORR_TEST_UNITY_BATCH, each
# batch one translation unit: most of a test file's compile time is the fixed
# cost of Google Test's templates in every unit. Only for programs whose test
# files share no names at file scope (anonymous namespaces included): a name
# defined twice fails the build, but one file's helper could overload
# another's, so such names are kept distinct.
# COST: about how long one shard runs. CTest starts the costliest tests first;
# without it a machine with no timings of an earlier run (a fresh CI machine)
# starts them in the order they are defined and can end on one long shard
# alone.
function(korr_add_test name)
  if(NOT TARGET korr_standins)
    add_custom_target(korr_standins)
  endif()
  cmake_parse_arguments(ARG "UNITY" "COST" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_UNITY AND KORR_TEST_UNITY_BATCH GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${KORR_TEST_UNITY_BATCH})
  else()
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()
  target_link_libraries(${name} PRIVATE korr_testing_main korr_testing ${ARG_LIBS}
                        GTest::gtest GTest::gmock)
  target_compile_options(${name} PRIVATE ${KORR_TEST_COMPILE_OPTIONS})
  add_dependencies(${name} korr_standins)
  # Google Test's header is parsed once, into a precompiled header that the
  # first test program makes and every later one uses (the compile options
  # are the same for all of them).
  get_property(pch_owner GLOBAL PROPERTY KORR_TEST_PCH_OWNER)
  if(pch_owner)
    target_precompile_headers(${name} REUSE_FROM ${pch_owner})
  else()
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h>)
    set_property(GLOBAL PROPERTY KORR_TEST_PCH_OWNER ${name})
  endif()
  # CTest runs each program as KORR_TEST_SHARDS shards (Google Test's own
  # sharding: every shard a separate process with a sandbox of its own), so
  # one long program does not hold up the end of a parallel run.
  foreach(shard RANGE 1 ${KORR_TEST_SHARDS})
    math(EXPR index "${shard} - 1")
    add_test(NAME ${name}/${shard} COMMAND ${name})
    set_tests_properties(${name}/${shard} PROPERTIES TIMEOUT 900 ENVIRONMENT
      "GTEST_TOTAL_SHARDS=${KORR_TEST_SHARDS};GTEST_SHARD_INDEX=${index}")
    if(ARG_COST)
      set_tests_properties(${name}/${shard} PROPERTIES COST ${ARG_COST})
    endif()
  endforeach()
endfunction()

# korr_add_bench(NAME SOURCES src... [LIBS lib...])
function(korr_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KORR_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# Makes korr_standins depend on every program of platform/, testing/ and the
# configuration backup's tool/ that is built into standins/: the stand-ins
# that tests copy onto literal paths.
# Under the sanitizers they skip the leak check at exit (a test fixture's
# leaks are not what the suite looks for, and the check cost most of each run).
function(korr_collect_standins)
  if(NOT TARGET korr_standins)
    add_custom_target(korr_standins)
  endif()
  korr_targets_below(targets ${PROJECT_SOURCE_DIR}/platform ${PROJECT_SOURCE_DIR}/testing
                     ${PROJECT_SOURCE_DIR}/webapi/backup/confbkp/tool)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(out ${target} RUNTIME_OUTPUT_DIRECTORY)
    if(type STREQUAL "EXECUTABLE" AND out MATCHES "/standins$")
      add_dependencies(korr_standins ${target})
      if(KORR_SANITIZE)
        target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/testing/standin_no_leak_check.cpp)
      endif()
    endif()
  endforeach()
endfunction()

# Under the sanitizers, every program asks for huge pages for the sanitizer
# runtime's tables as it starts (testing/sanitizer_huge_tables.cpp), and
# every program that keeps the leak check at exit (all but the stand-ins)
# maps the pages that check reads in one call per segment first, rather
# than taking a page fault for each (testing/leak_check_prefault.cpp). Both
# are compiled once. Call once, after every add_subdirectory().
function(korr_link_sanitizer_helpers)
  if(NOT KORR_SANITIZE)
    return()
  endif()
  add_library(korr_leak_check_prefault OBJECT
              ${PROJECT_SOURCE_DIR}/testing/leak_check_prefault.cpp)
  add_library(korr_sanitizer_huge_tables OBJECT
              ${PROJECT_SOURCE_DIR}/testing/sanitizer_huge_tables.cpp)
  korr_compiled_targets(targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(out ${target} RUNTIME_OUTPUT_DIRECTORY)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:korr_sanitizer_huge_tables>)
    if(NOT out MATCHES "/standins$")
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:korr_leak_check_prefault>)
    endif()
  endforeach()
endfunction()
