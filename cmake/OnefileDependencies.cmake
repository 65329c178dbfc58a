# zstd: the package config of the installed library (Debian's libzstd-dev on
# the host, the cross-built prefix for mingw-w64, vcpkg or a zstd install on
# Windows). Prefer the static library so a built .exe needs only system DLLs.
find_package(zstd CONFIG QUIET)
if(NOT zstd_FOUND AND CMAKE_CROSSCOMPILING AND WIN32)
  # A checkout used from another cross build: the Windows zstd that
  # scripts/setup.sh made for the checkout's own build.
  find_package(zstd CONFIG QUIET NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
    PATHS "${PROJECT_SOURCE_DIR}/build/deps/zstd-mingw/lib/cmake/zstd")
endif()
if(NOT zstd_FOUND)
  message(FATAL_ERROR "No zstd package for this target. For Windows: run onefile's scripts/setup.sh, which "
                      "builds it into build/deps/zstd-mingw, or pass -Dzstd_DIR=<zstd prefix>/lib/cmake/zstd "
                      "(or use the installed onefile package, which brings its own).")
endif()
if(TARGET zstd::libzstd_static)
  set(ONEFILE_ZSTD_TARGET zstd::libzstd_static)
elseif(TARGET zstd::libzstd_shared)
  set(ONEFILE_ZSTD_TARGET zstd::libzstd_shared)
else()
  message(FATAL_ERROR "zstd package config provides no library target")
endif()

# CLI11 is header-only, and only the packer needs it. Cross builds must not
# put the host's /usr/include on their include path, so its headers are
# reached through a directory that holds only them.
if(ONEFILE_WITH_PACKER)
  find_path(ONEFILE_CLI11_INCLUDE_DIR CLI/CLI.hpp
    HINTS /usr/include NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ONEFILE_CLI11_INCLUDE_DIR)
    message(FATAL_ERROR "CLI11 headers not found (Debian: libcli11-dev)")
  endif()
  if(CMAKE_CROSSCOMPILING)
    set(_cli11_dir "${CMAKE_BINARY_DIR}/cli11-include")
    file(MAKE_DIRECTORY "${_cli11_dir}")
    file(CREATE_LINK "${ONEFILE_CLI11_INCLUDE_DIR}/CLI" "${_cli11_dir}/CLI" SYMBOLIC)
    set(ONEFILE_CLI11_INCLUDE_DIR "${_cli11_dir}")
  endif()
  add_library(onefile_cli11 INTERFACE)
  target_include_directories(onefile_cli11 SYSTEM INTERFACE "${ONEFILE_CLI11_INCLUDE_DIR}")
endif()

# GoogleTest from Debian's source package, built in-tree for either target.
if(BUILD_TESTING AND NOT TARGET gtest)
  set(ONEFILE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory("${ONEFILE_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
endif()
