# With KORR_UNITY_BUILD (the test suite's build, scripts/test.sh), the files of
# each library and program are compiled in batches of eight, each batch one
# translation unit: a compiler run has a fixed cost (the precompiled header,
# the project's own headers, the same inline functions generated again), and a
# large part of a small file's time is that cost. The files of a target
# therefore keep their file-local names distinct: a name defined twice fails
# the build, so a clash is found at once (and a helper two files need is
# shared, not copied). A target may still opt out (UNITY_BUILD OFF). The test
# programs choose their batches themselves (cmake/KorrTest.cmake).
#
# One file-local name is meant to be defined by every file: the name a file
# logs under (kSource, or kLogName in the web-API modules). In a batch each
# file's own is renamed by a macro to carry the file's unique id, so the files
# keep their names and their logs read the same.
include(${CMAKE_CURRENT_LIST_DIR}/KorrTargets.cmake)

# korr_unity_build(): call once, after every add_subdirectory().
function(korr_unity_build)
  if(NOT KORR_UNITY_BUILD)
    return()
  endif()
  korr_compiled_targets(targets)
  string(JOIN "\n" log_names
         "#define KORR_UNITY_NAME_(name, id) name##_##id"
         "#define KORR_UNITY_NAME(name, id) KORR_UNITY_NAME_(name, id)"
         "#undef kSource"
         "#define kSource KORR_UNITY_NAME(kSource, KORR_UNITY_FILE_ID)"
         "#undef kLogName"
         "#define kLogName KORR_UNITY_NAME(kLogName, KORR_UNITY_FILE_ID)")
  foreach(target ${targets})
    get_target_property(chosen ${target} UNITY_BUILD)
    if(NOT chosen STREQUAL "chosen-NOTFOUND")
      continue()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8
                          UNITY_BUILD_UNIQUE_ID KORR_UNITY_FILE_ID
                          UNITY_BUILD_CODE_BEFORE_INCLUDE "${log_names}")
  endforeach()
endfunction()
