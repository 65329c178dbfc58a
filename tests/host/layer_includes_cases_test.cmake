# The layering test, run over small trees of its own: a tree that keeps the
# layers passes, and each way of breaking them, added to that tree alone,
# fails it.
#   cmake -DCHECKER=<layer_includes_test.cmake> -DWORK=<scratch folder> -P layer_includes_cases_test.cmake
cmake_minimum_required(VERSION 3.25)

# The tree that passes: a unit in every layer, each using the one below,
# and system headers in angle brackets.
set(base_files
  "errors/fatal.h|#include <stdint.h>"
  "paths/expand.h|#include \"errors/fatal.h\""
  "paths/expand.cpp|#include \"paths/expand.h\"\n#include <windows.h>\n#include <sys/types.h>"
  "payload/reader.h|#include \"paths/expand.h\""
  "resources/attached_data.h|"
  "bootstrap/driver.h|#include \"payload/reader.h\"\n#include \"resources/attached_data.h\""
  "bootstrap/driver.cpp|#include \"bootstrap/driver.h\"\n#include \"bootstrap/cleanup.h\""
  "bootstrap/cleanup.h|#include \"paths/expand.h\"")

# name|file|line added to it; each case must fail.
set(cases
  "include from a layer above|paths/expand.cpp|#include \"payload/reader.h\""
  "include without a folder|paths/expand.cpp|#include \"expand.h\""
  "circle of two units|bootstrap/cleanup.h|#include \"bootstrap/driver.h\""
  "circle through a source file|bootstrap/cleanup.cpp|#include \"bootstrap/driver.h\""
  "circle in angle brackets|bootstrap/cleanup.h|#include <bootstrap/driver.h>"
  "layer above in angle brackets|errors/fatal.h|#  include <paths/expand.h>"
  "file in a subfolder including a layer above|payload/cache/record.cpp|#include \"bootstrap/driver.h\""
  "circle through a subfolder|paths/expand.h|#include \"paths/more/deeper.h\"\n"
  "C file including a layer above|resources/no_data.c|#include \"bootstrap/driver.h\"")
# The second half of "circle through a subfolder".
set(extra_circle_file "paths/more/deeper.h|#include \"paths/expand.h\"")

function(write_tree root)
  file(REMOVE_RECURSE "${root}")
  foreach(entry IN LISTS ARGN)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} name)
    math(EXPR text_start "${bar} + 1")
    string(SUBSTRING "${entry}" ${text_start} -1 text)
    string(REPLACE "\\n" "\n" text "${text}")
    if(EXISTS "${root}/${name}")
      file(APPEND "${root}/${name}" "${text}\n")
    else()
      file(WRITE "${root}/${name}" "${text}\n")
    endif()
  endforeach()
endfunction()

function(check root out_result out_output)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_ROOT=${root} -P "${CHECKER}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

set(failures "")
write_tree("${WORK}/base" ${base_files})
check("${WORK}/base" result output)
if(NOT result EQUAL 0)
  string(APPEND failures "  the tree that keeps the layers failed:\n${output}\n")
endif()

set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 file)
  list(GET fields 2 line)
  set(root "${WORK}/case_${index}")
  set(files ${base_files} "${file}|${line}")
  if(name STREQUAL "circle through a subfolder")
    list(APPEND files "${extra_circle_file}")
  endif()
  write_tree("${root}" ${files})
  check("${root}" result output)
  if(result EQUAL 0)
    string(APPEND failures "  passed, though it breaks the layers: ${name} (${file}: ${line})\n")
  endif()
  math(EXPR index "${index} + 1")
endforeach()

if(failures)
  message(FATAL_ERROR "The layering test misjudged a tree:\n${failures}")
endif()
