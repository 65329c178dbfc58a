# Lists each pair of executables packed from the same input, one by
# onefile_add_executable and one by onefile-pack build, and fails unless
# both hold exactly the row's names after the main DLL, probe.dll.
#   cmake -DPACK=<onefile-pack> [-DEMULATOR=<runner;arguments>]
#         -DCASES=<rows: input|cmake exe|build exe|name,name> -P route_layout_test.cmake
cmake_minimum_required(VERSION 3.25)

function(listed_names executable out)
  execute_process(COMMAND ${EMULATOR} "${PACK}" list "${executable}" RESULT_VARIABLE status OUTPUT_VARIABLE listing
                  ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "onefile-pack list ${executable} failed (${status}): ${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    # "        1024  probe.dll": a size, two spaces, the name.
    if(line MATCHES "^ *[0-9]+  (.*)$")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

file(STRINGS "${CASES}" rows)
set(failures "")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 input)
  list(GET fields 1 cmake_route)
  list(GET fields 2 build_route)
  list(GET fields 3 expected)
  string(REPLACE "," ";" expected "${expected}")
  list(PREPEND expected probe.dll)
  listed_names("${cmake_route}" from_cmake)
  listed_names("${build_route}" from_build)
  if(NOT from_cmake STREQUAL expected OR NOT from_build STREQUAL expected)
    string(APPEND failures "  ${input}: expected [${expected}], onefile_add_executable gave [${from_cmake}], "
                           "onefile-pack build gave [${from_build}]\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "The routes store these inputs differently:\n${failures}")
endif()
list(LENGTH rows row_count)
message(STATUS "${row_count} inputs: both routes store the expected names")
