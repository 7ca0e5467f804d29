# The release of the node, its tools and its plugin SDK comes from the top-level project(VERSION).
# Including this file sets TEV_VERSION in the including directory and defines, once, the target tev_version whose header
# "tev/version.h" carries the version text the three programs print.
set(TEV_VERSION ${CMAKE_PROJECT_VERSION})

if(NOT TARGET tev_version)
  set(_tev_version_dir ${CMAKE_BINARY_DIR}/generated/version)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${_tev_version_dir}/tev/version.h @ONLY)
  add_library(tev_version INTERFACE)
  target_include_directories(tev_version INTERFACE ${_tev_version_dir})
endif()
