# Compiler settings shared by onefile's own targets, as interface libraries
# that a target links to. Linked PRIVATE, a setting stays with that target:
# an application that links the bootstrap keeps its own exceptions and
# warnings.
#
#   onefile_warnings       -Wall -Wextra for C and C++ with GCC or Clang
#   onefile_no_exceptions  C++ without exceptions and RTTI: the bootstrap
#                          uses neither and stays smaller without them
#   onefile_win32_unicode  the wide ("W") Win32 API and no min/max macros

if(TARGET onefile_warnings)
  return()
endif()

add_library(onefile_warnings INTERFACE)
target_compile_options(onefile_warnings INTERFACE
  $<$<COMPILE_LANG_AND_ID:C,GNU,Clang>:-Wall>
  $<$<COMPILE_LANG_AND_ID:C,GNU,Clang>:-Wextra>
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-Wall>
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-Wextra>)

add_library(onefile_no_exceptions INTERFACE)
target_compile_options(onefile_no_exceptions INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-fno-exceptions>
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-fno-rtti>)

add_library(onefile_win32_unicode INTERFACE)
target_compile_definitions(onefile_win32_unicode INTERFACE UNICODE _UNICODE NOMINMAX)

# onefile_bootstrap_layer(<target> [KEEP_UNWIND_TABLES <source>...]): the
# settings of a library of the bootstrap, one per folder (errors, paths,
# payload, bootstrap), applied to a static library made beforehand.
#  - The repository root as the include directory: every include names its
#    folder, "paths/expand.h".
#  - The system C runtime's printf family instead of mingw-w64's own copy
#    (about 40 KB): the few formats used here are ones msvcrt knows.
#  - -ffunction-sections, so the link drops unused code. No -fdata-sections:
#    mingw-w64's GCC then puts zero-initialised variables in .data$ sections
#    that take their full size in the file (the static path and command-line
#    buffers would add about 160 KB of zeros to every executable).
#  - Optimised for size in every build type (the flag comes after the build
#    type's own): the bootstrap's code spends its time waiting for the
#    system, not computing, and it is part of every executable. The decoder,
#    libzstd, is built on its own and keeps its speed. -O3 made the
#    bootstrap 8 KiB larger and no start measurably faster.
#  - No unwind tables (.pdata and .xdata, about 4.5 KB, two pages of the
#    file) for the code that never has the application's frames above it.
#    The sources named KEEP_UNWIND_TABLES keep theirs: run_code runs on top
#    of them, and a crash in the application is dispatched through those
#    frames to the handlers below them (the C runtime's, and with it the
#    filter that crash reporters set with SetUnhandledExceptionFilter). No
#    exception is raised or caught in the rest.
function(onefile_bootstrap_layer target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "KEEP_UNWIND_TABLES")
  string(REGEX REPLACE "^onefile_" "" export_name "${target}")
  add_library(onefile::${export_name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
  target_include_directories(${target} PUBLIC "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>")
  target_compile_definitions(${target} PUBLIC
    WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601 PSAPI_VERSION=2 __USE_MINGW_ANSI_STDIO=0)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU,Clang>:-ffunction-sections -Os>)
  target_link_libraries(${target} PUBLIC onefile_win32_unicode PRIVATE onefile_warnings onefile_no_exceptions)
  get_target_property(sources ${target} SOURCES)
  if(ARG_KEEP_UNWIND_TABLES)
    list(REMOVE_ITEM sources ${ARG_KEEP_UNWIND_TABLES})
  endif()
  set_source_files_properties(${sources} PROPERTIES
    COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU,Clang>:-fno-asynchronous-unwind-tables>")
endfunction()
