# The installed package of a Windows build: what an outside project needs to
# make onefile executables with find_package(onefile CONFIG REQUIRED) and
# onefile_add_executable(), relocatable under any prefix:
#   lib/onefile/             the bootstrap library, its zstd decoder, the
#                            entry point and console adapter objects, and
#                            the prebuilt bootstrap for onefile-pack build
#   lib/cmake/onefile/       the package config, onefile_add_executable(),
#                            the mingw-w64 toolchain file and its Wine runner
#   share/onefile/           the application manifest
#   share/doc/onefile/       the zstd licence
# The packer itself is installed by the build that makes it: a host build's
# onefile-pack, or this build's onefile-pack.exe on Windows.
include(CMakePackageConfigHelpers)

set(ONEFILE_INSTALL_LIBDIR lib/onefile)
set(ONEFILE_INSTALL_CMAKEDIR lib/cmake/onefile)

# The decoder goes with the package under a name of its own, so no outside
# project needs a Windows zstd, and none installed in the same prefix is
# replaced.
get_target_property(_onefile_zstd_type ${ONEFILE_ZSTD_TARGET} TYPE)
if(NOT _onefile_zstd_type STREQUAL "STATIC_LIBRARY")
  message(WARNING "onefile: zstd is no static library here; the installed package is left out")
  return()
endif()
set(ONEFILE_ZSTD_FILE_NAME "${CMAKE_STATIC_LIBRARY_PREFIX}onefile_zstd${CMAKE_STATIC_LIBRARY_SUFFIX}")
install(FILES "$<TARGET_FILE:${ONEFILE_ZSTD_TARGET}>" DESTINATION ${ONEFILE_INSTALL_LIBDIR}
  RENAME "${ONEFILE_ZSTD_FILE_NAME}")
set(_onefile_zstd_license "${zstd_DIR}/../../../share/doc/zstd/LICENSE")
if(EXISTS "${_onefile_zstd_license}")
  install(FILES "${_onefile_zstd_license}" DESTINATION share/doc/onefile RENAME zstd-LICENSE)
endif()

# The libraries' link interfaces name onefile's compiler-setting targets,
# so those go along (they carry no files).
install(TARGETS onefile_errors onefile_paths onefile_payload onefile_cache onefile_bootstrap_core onefile_bootstrap_main onefile_bootstrap_windowed_main
                onefile_console_main onefile_console_main_utf8
                onefile_warnings onefile_no_exceptions onefile_win32_unicode
  EXPORT onefileTargets
  ARCHIVE DESTINATION ${ONEFILE_INSTALL_LIBDIR}
  OBJECTS DESTINATION ${ONEFILE_INSTALL_LIBDIR}/objects)
install(TARGETS onefile-bootstrap onefile-bootstrap-windowed RUNTIME DESTINATION ${ONEFILE_INSTALL_LIBDIR})
install(EXPORT onefileTargets NAMESPACE onefile:: DESTINATION ${ONEFILE_INSTALL_CMAKEDIR})

configure_package_config_file(cmake/onefileConfig.cmake.in "${CMAKE_CURRENT_BINARY_DIR}/onefileConfig.cmake"
  INSTALL_DESTINATION ${ONEFILE_INSTALL_CMAKEDIR})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/onefileConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${CMAKE_CURRENT_BINARY_DIR}/onefileConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/onefileConfigVersion.cmake"
  cmake/Onefile.cmake
  cmake/toolchain-mingw-w64.cmake
  DESTINATION ${ONEFILE_INSTALL_CMAKEDIR})
install(PROGRAMS scripts/wine-run.sh DESTINATION ${ONEFILE_INSTALL_CMAKEDIR})
install(FILES scripts/wine-env.sh DESTINATION ${ONEFILE_INSTALL_CMAKEDIR})
install(FILES resources/onefile.manifest DESTINATION share/onefile)
