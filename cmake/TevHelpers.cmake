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
  set(defs TEVSND_PATH="$<TARGET_FILE:tevsnd>" SANDBOX_PATH="${PROJECT_SOURCE_DIR}/tests/sandbox/tev-sandbox.sh")
  foreach(plugin IN LISTS ARG_PLUGINS)
    string(REGEX REPLACE "^test" "" short ${plugin})
    string(TOUPPER ${short} short)
    list(APPEND defs ${short}_PLUGIN_PATH="$<TARGET_FILE:${plugin}>")
  endforeach()
  target_compile_definitions(${target} PRIVATE ${defs})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/daemon)
  add_dependencies(${target} tevsnd ${ARG_PLUGINS})
endfunction()
