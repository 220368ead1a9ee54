# The standard headers that most of the project's C++ files include are parsed
# once, into a precompiled header, instead of once per file (parsing them was
# most of a typical file's compile time). GCC uses a precompiled header only
# where it was made with the same code-generation options, so there is one
# per kind of target: libraries (-fPIC), programs (-fPIE), and each symbol
# visibility setting. Each is made by a small object library of its own and
# reused by every target of its kind. Targets that already have a precompiled
# header (the test programs, with Google Test's) keep theirs. Only C++ files
# use it: the header goes first in each of them, which a file that defines a
# feature macro before its first #include must not get (none does).
set(KORR_PCH_HEADERS
    <algorithm> <cerrno> <cstdint> <cstdio> <cstdlib> <cstring> <ctime> <fstream>
    <functional> <list> <map> <memory> <set> <sstream> <string> <string_view> <utility>
    <vector>)

include(${CMAKE_CURRENT_LIST_DIR}/KorrTargets.cmake)

# korr_precompile_std_headers(): call once, after every add_subdirectory().
function(korr_precompile_std_headers)
  # GCC 12 ignores -Wno-array-bounds (see CMakeLists.txt) for code that comes
  # from a precompiled header: its optimised builds go without one.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
     AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  korr_compiled_targets(targets)

  set(empty_source ${PROJECT_BINARY_DIR}/korr_pch/empty.cpp)
  file(CONFIGURE OUTPUT ${empty_source} CONTENT "// Carries the standard precompiled header.\n")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(own OR reused)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    if(NOT sources MATCHES "\\.(cpp|cc|cxx)(;|$)")
      continue()
    endif()
    # A target with sanitizer options of its own (the fuzzer's) compiles
    # without it: clang refuses a header made without them.
    get_target_property(own_options ${target} COMPILE_OPTIONS)
    if(own_options MATCHES "-fsanitize")
      continue()
    endif()
    # -pthread (from a package's compile options) defines _REENTRANT, which
    # makes GCC refuse the header: such targets compile without it.
    get_target_property(libs ${target} LINK_LIBRARIES)
    set(pthread OFF)
    foreach(lib ${libs})
      if(TARGET ${lib})
        get_target_property(lib_options ${lib} INTERFACE_COMPILE_OPTIONS)
        if(lib_options MATCHES "-pthread")
          set(pthread ON)
        endif()
      endif()
    endforeach()
    if(pthread)
      continue()
    endif()
    # The options that decide whether GCC may use a precompiled header here.
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    if(NOT pic)
      set(kind nopic)
    elseif(type STREQUAL "EXECUTABLE")
      set(kind pie)
    else()
      set(kind pic)
    endif()
    get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
    get_target_property(inlines ${target} VISIBILITY_INLINES_HIDDEN)
    if(visibility)
      string(APPEND kind _${visibility})
    endif()
    if(inlines)
      string(APPEND kind _inlineshidden)
    endif()
    set(owner korr_std_pch_${kind})
    if(NOT TARGET ${owner})
      add_library(${owner} OBJECT ${empty_source})
      if(kind MATCHES "^pie")
        # An object library is compiled as for a library; the programs' own
        # option takes the place of -fPIC.
        set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
        target_compile_options(${owner} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
      elseif(kind MATCHES "^nopic")
        set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      endif()
      if(visibility)
        set_target_properties(${owner} PROPERTIES CXX_VISIBILITY_PRESET ${visibility})
      endif()
      if(inlines)
        set_target_properties(${owner} PROPERTIES VISIBILITY_INLINES_HIDDEN ${inlines})
      endif()
      target_precompile_headers(${owner} PRIVATE ${KORR_PCH_HEADERS})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endforeach()
endfunction()
