# tev_library(NAME SOURCES ... DEPS ...): a module library with its public headers in include/.
function(tev_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# tev_test(NAME SOURCES ... DEPS ...): a GoogleTest program registered with ctest.
function(tev_test name)
  if(NOT TEV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  # Each test carries its program's name as a label, so a run can pick suites (ctest -L).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()

# tev_uses_daemon(TARGET PLUGINS ...): TARGET runs the real tevsnd in the sandbox. It gets
# TEVSND_PATH, SANDBOX_PATH and one <NAME>_PLUGIN_PATH per plugin target (NAME: the target's name
# without its "test" prefix, upper case: testprobe -> PROBE_PLUGIN_PATH), the daemon fixture's
# headers, and builds after all of them.
function(tev_uses_daemon target)
  if(NOT TARGET ${target})
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "PLUGINS" ${ARGN})
  set(defs TEVSND_PATH $<TARGET_FILE:tevsnd> SANDBOX_PATH ${PROJECT_SOURCE_DIR}/tests/sandbox/tev-sandbox.sh)
  foreach(plugin IN LISTS ARG_PLUGINS)
    string(REGEX REPLACE "^test" "" short ${plugin})
    string(TOUPPER ${short} short)
    list(APPEND defs ${short}_PLUGIN_PATH $<TARGET_FILE:${plugin}>)
  endforeach()
  tev_build_paths(${target} ${defs})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/daemon)
  add_dependencies(${target} tevsnd ${ARG_PLUGINS})
endfunction()

# tev_build_paths(TARGET NAME PATH [NAME PATH]...): NAME becomes a macro of TARGET's sources that
# names PATH (a C string). The paths live in one generated source per call and the sources only see
# a declaration, so their compile commands do not depend on where the tree is checked out and a
# clone elsewhere still hits the compiler cache.
function(tev_build_paths target)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(count ${target} TEV_BUILD_PATHS_COUNT)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_target_properties(${target} PROPERTIES TEV_BUILD_PATHS_COUNT ${count})
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths${count})
  set(declarations "#pragma once\n")
  set(definitions "")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name path)
    set(symbol tev_build_path_${name})
    string(APPEND declarations "extern \"C\" const char ${symbol}[];\n")
    string(APPEND definitions "extern \"C\" const char ${symbol}[] = \"${path}\";\n")
    target_compile_definitions(${target} PRIVATE ${name}=${symbol})
  endwhile()
  file(CONFIGURE OUTPUT ${base}.h CONTENT "${declarations}" @ONLY)
  file(GENERATE OUTPUT ${base}.cc CONTENT "${definitions}")
  target_sources(${target} PRIVATE ${base}.cc)
  target_compile_options(${target} PRIVATE "SHELL:-include ${base}.h")
endfunction()
