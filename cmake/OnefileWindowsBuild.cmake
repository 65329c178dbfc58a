# The Windows side of a host build: this same source tree, configured with the
# mingw-w64 toolchain in <build>/windows, built after (and with) the host's
# onefile-pack. Its tests join the host build's CTest run.
include(ExternalProject)

set(ONEFILE_WINDOWS_ZSTD_DIR "${CMAKE_BINARY_DIR}/deps/zstd-mingw/lib/cmake/zstd"
  CACHE PATH "zstd package config of the mingw-w64 build (scripts/setup.sh makes it)")
if(NOT EXISTS "${ONEFILE_WINDOWS_ZSTD_DIR}/zstdConfig.cmake")
  message(FATAL_ERROR "No Windows zstd in ${ONEFILE_WINDOWS_ZSTD_DIR}: run scripts/setup.sh "
                      "(or set ONEFILE_WINDOWS_ZSTD_DIR, or ONEFILE_BUILD_WINDOWS=OFF)")
endif()

set(ONEFILE_WINDOWS_BINARY_DIR "${CMAKE_BINARY_DIR}/windows")
ExternalProject_Add(onefile_windows
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${ONEFILE_WINDOWS_BINARY_DIR}"
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchain-mingw-w64.cmake
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -Dzstd_DIR=${ONEFILE_WINDOWS_ZSTD_DIR}
    -DONEFILE_PACK_EXECUTABLE=$<TARGET_FILE:onefile-pack>
    -DONEFILE_WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix
    -DBUILD_TESTING=${BUILD_TESTING}
    # The host build installs its own packer.
    -DONEFILE_INSTALL_PACKER=OFF
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  DEPENDS onefile-pack
  USES_TERMINAL_BUILD ON)
# onefile-pack build finds the prebuilt bootstraps beside itself.
ExternalProject_Add_Step(onefile_windows bootstrap_beside_packer
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${ONEFILE_WINDOWS_BINARY_DIR}/bin/onefile-bootstrap.exe"
          "${ONEFILE_WINDOWS_BINARY_DIR}/bin/onefile-bootstrap-windowed.exe" "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
  DEPENDEES build
  ALWAYS ON)

# CTest reads the Windows build's tests as a subdirectory of this build.
file(WRITE "${CMAKE_BINARY_DIR}/windows-tests.cmake"
  "if(EXISTS \"${ONEFILE_WINDOWS_BINARY_DIR}/CTestTestfile.cmake\")\n"
  "  subdirs(\"${ONEFILE_WINDOWS_BINARY_DIR}\")\n"
  "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_BINARY_DIR}/windows-tests.cmake")

# Installing this build installs the Windows side's package too, under the
# same prefix (and DESTDIR, which the child inherits).
install(CODE "
  execute_process(COMMAND \"${CMAKE_COMMAND}\" --install \"${ONEFILE_WINDOWS_BINARY_DIR}\"
                          --prefix \"\${CMAKE_INSTALL_PREFIX}\"
                  RESULT_VARIABLE onefile_windows_install)
  if(onefile_windows_install)
    message(FATAL_ERROR \"installing the Windows side failed\")
  endif()")
