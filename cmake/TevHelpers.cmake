# tev_library(NAME SOURCES ... DEPS ...): a module library with its public headers in include/.
function(tev_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    tev_unity(${name})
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
  # tev_log_test_root: the default logger writes under a temporary directory, never /var/log/tev.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tev_log_test_root GTest::gtest GTest::gmock GTest::gtest_main)
  # A test's own code at -O0 (the code it tests keeps the tree's optimisation): it runs briefly,
  # is what one steps through when a test fails, and its assertion macros cost far more to
  # optimise than they ever run.
  target_compile_options(${name} PRIVATE -O0)
  tev_unity(${name})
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

# tev_unity(TARGET [BATCH N]): TARGET's own sources compiled in batches of N (TEV_UNITY_BATCH when
# not given), each batch one generated source that includes them in turn. Sources with compile
# properties of their own (definitions, options, include directories), generated sources and
# sources marked TEV_NO_UNITY are compiled alone. Applied at the end of the directory, so properties
# set after the target is made count.
#
# CMake's own UNITY_BUILD writes absolute paths into its batch sources (CMake 3.25), which would
# keep a clone elsewhere or another worktree from hitting the compiler cache: these batch sources
# include their members by paths relative to themselves instead.
function(tev_unity target)
  if(NOT TEV_UNITY_BUILD OR NOT TARGET ${target})
    return()
  endif()
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  if(ARG_BATCH)
    set_target_properties(${target} PROPERTIES TEV_UNITY_BATCH ${ARG_BATCH})
  endif()
  get_target_property(pending ${target} TEV_UNITY_PENDING)
  if(NOT pending)
    set_target_properties(${target} PROPERTIES TEV_UNITY_PENDING ON)
    # A deferred call reads its arguments when it runs: the name goes in as text now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _tev_unity_apply [[${target}]])")
  endif()
endfunction()

function(_tev_unity_apply target)
  get_target_property(batch ${target} TEV_UNITY_BATCH)
  if(NOT batch)
    set(batch ${TEV_UNITY_BATCH})
  endif()
  get_target_property(sources ${target} SOURCES)
  set(members)
  set(kept)
  foreach(src IN LISTS sources)
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(alone OFF)
    if(NOT path MATCHES "\\.cc$" OR NOT path MATCHES "^${PROJECT_SOURCE_DIR}/")
      set(alone ON)
    else()
      foreach(prop GENERATED TEV_NO_UNITY COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(value ${path} ${prop})
        if(value)
          set(alone ON)
        endif()
      endforeach()
    endif()
    if(alone)
      list(APPEND kept ${src})
    else()
      list(APPEND members ${path})
    endif()
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  # Batches of even size: 9 sources at 8 a batch make batches of 5 and 4, not 8 and 1.
  math(EXPR batches "(${count} + ${batch} - 1) / ${batch}")
  math(EXPR per "(${count} + ${batches} - 1) / ${batches}")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/tev_unity/${target})
  set(unity)
  set(index 0)
  while(members)
    list(LENGTH members left)
    if(left GREATER per)
      list(SUBLIST members 0 ${per} chunk)
      list(SUBLIST members ${per} -1 members)
    else()
      set(chunk ${members})
      set(members)
    endif()
    set(content "// Generated: sources of ${target} compiled as one (tev_unity).\n")
    foreach(member IN LISTS chunk)
      file(RELATIVE_PATH rel ${dir} ${member})
      string(APPEND content "#include \"${rel}\"\n")
    endforeach()
    file(CONFIGURE OUTPUT ${dir}/batch${index}.cc CONTENT "${content}" @ONLY)
    list(APPEND unity ${dir}/batch${index}.cc)
    math(EXPR index "${index} + 1")
  endwhile()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${unity})
endfunction()

# tev_isolated_rerun(TARGET): TARGET's tests (an end-to-end suite on the daemon fixtures) run a
# second time, named "<test>/isolated", with the example service isolated in a plugin host
# (tests/daemon/isolation_env.h).
function(tev_isolated_rerun target)
  if(NOT TARGET ${target})
    return()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${target} TEST_SUFFIX /isolated DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 LABELS ${target}_isolated
                                  ENVIRONMENT TEV_E2E_ISOLATED_HOST=${CMAKE_BINARY_DIR}/node/host/tevsnhost)
  add_dependencies(${target} tevsnhost)
endfunction()
