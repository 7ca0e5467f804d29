# Static third-party libraries for the operator tools. A short-lived tool spends most of its run
# loading shared objects (gRPC alone brings some 60 with abseil), so tevsncli and tevsnctl link
# Debian's static archives of gRPC, protobuf, abseil and their helpers instead; glibc, libstdc++,
# zlib and fmt (no archive in Debian) stay shared.
#
# Libraries that the tools share with the daemon link the switches below instead of the imported
# targets. A switch resolves, per program being linked, to the static group when that program has
# the property TEV_STATIC_DEPS set (tev_static_tool), else to the shared library: the daemon, the
# tests and the benchmarks keep the shared ones.
option(TEV_STATIC_TOOLS "Link tevsncli and tevsnctl against static gRPC, protobuf and abseil" ON)

find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(yaml-cpp REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)

set(TEV_STATIC_DEPS_OK OFF)
if(TEV_STATIC_TOOLS)
  # Link order as gRPC's pkg-config gives it for static linking, then what the tools add.
  pkg_check_modules(TEV_GRPCPP_PC QUIET grpc++)
  set(archives)
  set(missing)
  foreach(name IN LISTS TEV_GRPCPP_PC_STATIC_LIBRARIES ITEMS protobuf yaml-cpp uuid ssl crypto)
    # The C library's own parts stay shared, and so does zlib: a copy of it inside a program is
    # what Debian's checks refuse (every system has the shared one).
    if(name MATCHES "^(dl|rt|m|c|pthread|atomic|z)$" OR "${name}" IN_LIST archive_names)
      continue()
    endif()
    list(APPEND archive_names ${name})
    find_library(TEV_STATIC_${name} NAMES lib${name}.a NO_CACHE)
    if(TEV_STATIC_${name})
      list(APPEND archives ${TEV_STATIC_${name}})
    else()
      list(APPEND missing lib${name}.a)
    endif()
  endforeach()
  if(NOT TEV_GRPCPP_PC_FOUND)
    message(STATUS "Static tools: no pkg-config data for grpc++, linking the tools dynamically")
  elseif(missing)
    message(STATUS "Static tools: missing ${missing}, linking the tools dynamically")
  else()
    set(TEV_STATIC_DEPS_OK ON)
    # One group, searched until no symbol is left: the archives refer to each other in cycles.
    string(REPLACE ";" "," archive_list "${archives}")
    add_library(tev_static_deps INTERFACE)
    target_link_libraries(tev_static_deps INTERFACE "$<LINK_GROUP:RESCAN,${archive_list}>"
                          ZLIB::ZLIB ${CMAKE_DL_LIBS} Threads::Threads rt)
  endif()
endif()

# tev_dep_switch(NAME SHARED...): interface target NAME linking SHARED, or the static group in a
# program marked by tev_static_tool.
function(tev_dep_switch name)
  add_library(${name} INTERFACE)
  if(TEV_STATIC_DEPS_OK)
    target_link_libraries(${name} INTERFACE
      "$<IF:$<BOOL:$<TARGET_PROPERTY:TEV_STATIC_DEPS>>,tev_static_deps,${ARGN}>")
    # Headers and definitions come from the shared targets either way.
    foreach(dep IN LISTS ARGN)
      target_include_directories(${name} INTERFACE $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
    endforeach()
  else()
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

tev_dep_switch(tev_dep_grpcpp gRPC::grpc++)
tev_dep_switch(tev_dep_protobuf protobuf::libprotobuf)
tev_dep_switch(tev_dep_yamlcpp yaml-cpp)
tev_dep_switch(tev_dep_uuid PkgConfig::UUID)
tev_dep_switch(tev_dep_openssl OpenSSL::SSL OpenSSL::Crypto)

# tev_static_tool(TARGET): links TARGET's third-party libraries statically when they are available.
function(tev_static_tool target)
  if(TEV_STATIC_DEPS_OK)
    set_target_properties(${target} PROPERTIES TEV_STATIC_DEPS ON)
    # The archives bring some 36000 relative relocations; packed, the loader applies them faster.
    target_link_options(${target} PRIVATE "LINKER:-z,pack-relative-relocs")
  endif()
endfunction()
