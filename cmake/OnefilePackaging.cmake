# Packages of the host tools, made with cpack in the build directory:
#   cpack -G DEB    onefile_<version>_<arch>.deb, installed under /usr
#   cpack -G TGZ    onefile-<version>-Linux.tar.gz, unpacked anywhere
# Both hold what cmake --install puts under a prefix: onefile-pack, the
# prebuilt bootstrap it builds executables from, and the package an outside
# CMake project finds (bootstrap library with its zstd decoder,
# onefile_add_executable(), the mingw-w64 toolchain file).
set(CPACK_PACKAGE_NAME onefile)
set(CPACK_PACKAGE_VENDOR onefile)
set(CPACK_PACKAGE_CONTACT "onefile maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Turns a Windows application (a main DLL and its files) into one executable")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_FILE_NAME "onefile-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# onefile-pack links the system's libzstd, libcrypto (SHA-256) and C++
# runtime; the CMake route needs the cross compiler, running the
# executables needs Wine.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libzstd1, libssl3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cmake, g++-mingw-w64-x86-64-posix")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wine, osslsigncode")
include(CPack)
