# Builds the example plugin the way an outside author does and hands it to the load test:
# install the SDK alone (component "sdk") into a fresh prefix, configure plugins/example against
# that prefix only, build it with its unit tests (on the SDK's test kit), run those, and run CHECK
# with TEV_OUTSIDE_PLUGIN naming the built library.
# Called by ctest with -DBUILD_DIR -DSOURCE_DIR -DWORK_DIR -DCXX -DCHECK, and -DSANITIZE in a
# sanitizer tree: the test kit is built with the sanitizers there, so the author's build must be
# too (the sanitizer runtime has to come first in the test program).
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR CXX CHECK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "outside_build.cmake needs -D${var}=...")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run("installing the SDK" ${CMAKE_COMMAND} --install ${BUILD_DIR} --component sdk --prefix ${WORK_DIR}/sdk)
if(EXISTS ${WORK_DIR}/sdk/bin OR NOT EXISTS ${WORK_DIR}/sdk/include/tev/service/servicenode.h)
  message(FATAL_ERROR "the sdk component must install the headers and nothing of the programs")
endif()
set(sanitize_flags)
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE} -fno-omit-frame-pointer")
  if(SANITIZE MATCHES "undefined")
    string(APPEND flags " -fno-sanitize=vptr")
  endif()
  set(sanitize_flags "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE}"
      "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=${SANITIZE}")
endif()
run("configuring the example" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/plugins/example -B ${WORK_DIR}/build -G Ninja
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${WORK_DIR}/sdk
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF ${sanitize_flags})
run("building the example" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
if(NOT EXISTS ${WORK_DIR}/build/example_test)
  message(FATAL_ERROR "the example's unit tests were not built (GoogleTest or TevServiceSDK::testing missing)")
endif()
run("the example's unit tests" ${CMAKE_CTEST_COMMAND} --test-dir ${WORK_DIR}/build --output-on-failure)
run("loading the example" ${CMAKE_COMMAND} -E env TEV_OUTSIDE_PLUGIN=${WORK_DIR}/build/example.so ${CHECK})
