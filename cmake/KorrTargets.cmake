# korr_targets_below(OUT dir...): every target defined in the given source
# folders and the folders below them.
function(korr_targets_below out)
  set(dirs ${ARGN})
  set(targets)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(dir_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${dir_targets})
  endwhile()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# korr_compiled_targets(OUT): every library and program of the project.
function(korr_compiled_targets out)
  korr_targets_below(all ${PROJECT_SOURCE_DIR})
  set(targets)
  foreach(target ${all})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      list(APPEND targets ${target})
    endif()
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# korr_from_process(TARGET lib...): the shared library TARGET compiles against
# the headers of the static libraries given (the SDK, base/, the JSON store,
# ...) but carries no copy of them: whoever links TARGET links them, so a
# process holds one copy, with one error state, one set of tables and every
# symbol defined once. A shared library that takes them from the process too
# passes them on instead of linking them; a program or a web-API module (the
# host loads it with the libraries it needs and has no SDK of its own) links
# them.
function(korr_from_process target)
  set_property(TARGET ${target} PROPERTY KORR_FROM_PROCESS ON)
  set(linker_is_carrier $<NOT:$<BOOL:$<TARGET_PROPERTY:KORR_FROM_PROCESS>>>)
  foreach(lib IN LISTS ARGN)
    target_include_directories(${target} PRIVATE
                               $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PRIVATE
                               $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_DEFINITIONS>)
    target_link_libraries(${target} INTERFACE $<${linker_is_carrier}:${lib}>)
  endforeach()
endfunction()
