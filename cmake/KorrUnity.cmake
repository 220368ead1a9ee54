# With KORR_UNITY_BUILD (the test suite's build, scripts/test.sh), the files of
# each library and program are compiled in batches of eight, each batch one
# translation unit: a compiler run has a fixed cost (the precompiled header,
# the project's own headers, the same inline functions generated again), and a
# large part of a small file's time is that cost. A target whose files define
# the same file-local names (a per-file kSource, ...) cannot be batched and
# says so itself (UNITY_BUILD OFF); a name defined twice fails the build, so
# such a target is found at once. The test programs choose their batches
# themselves (cmake/KorrTest.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/KorrTargets.cmake)

# korr_unity_build(): call once, after every add_subdirectory().
function(korr_unity_build)
  if(NOT KORR_UNITY_BUILD)
    return()
  endif()
  korr_compiled_targets(targets)
  foreach(target ${targets})
    get_target_property(chosen ${target} UNITY_BUILD)
    if(NOT chosen STREQUAL "chosen-NOTFOUND")
      continue()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endforeach()
endfunction()
