# Cross-compiling for 64-bit Windows with Debian's mingw-w64. The -posix
# compiler variants carry the winpthreads threading model that GoogleTest
# needs. Everything is linked statically, so an .exe imports system DLLs only.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Run Windows programs (tests, the packer at build time) under Wine, in a
# prefix of this build's own; an ONEFILE_WINEPREFIX in the environment wins.
# The script sits beside this file in an installed package, in ../scripts in
# a checkout.
set(ONEFILE_WINEPREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH "Wine prefix of the Windows programs this build runs")
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
  set(_onefile_wine_run "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
else()
  set(_onefile_wine_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${_onefile_wine_run};--prefix=${ONEFILE_WINEPREFIX}")

# An installed onefile package (this file in <prefix>/lib/cmake/onefile)
# is found without further options; the package search stays inside the
# mingw-w64 root otherwise.
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/onefileConfig.cmake" AND NOT onefile_DIR)
  set(onefile_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE PATH "The installed onefile package")
endif()
