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
