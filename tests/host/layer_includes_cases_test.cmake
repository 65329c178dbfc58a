# The layering checker, run over small trees of its own, one shaped like the
# bootstrap and one like the packer: a tree that keeps the layers passes, and
# each way of breaking them, added to that tree alone, fails it with a
# message that names the file and the include, or the circle.
#   cmake -DCHECKER=<layer_includes_test.cmake> -DWORK=<scratch folder> -P layer_includes_cases_test.cmake
cmake_minimum_required(VERSION 3.25)

# The trees that pass, as file|text: a unit in every layer, each using the
# one below, and system headers in angle brackets.
set(bootstrap_files
  "errors/fatal.h|#include <stdint.h>"
  "paths/expand.h|#include \"errors/fatal.h\""
  "paths/expand.cpp|#include \"paths/expand.h\"\n#include <windows.h>\n#include <sys/types.h>"
  "payload/reader.h|#include \"paths/expand.h\""
  "cache/store.h|#include \"payload/reader.h\""
  "resources/attached_data.h|"
  "bootstrap/driver.h|#include \"cache/store.h\"\n#include \"payload/reader.h\"\n#include \"resources/attached_data.h\""
  "bootstrap/driver.cpp|#include \"bootstrap/driver.h\"\n#include \"bootstrap/cleanup.h\""
  "bootstrap/cleanup.h|#include \"paths/expand.h\"")
# Includes name the packer's folders from tools/pack; from pe/ up they may
# use payload/'s format headers; a dependency's header has a folder too.
set(packer_files
  "payload/block_format.h|#include <stdint.h>"
  "bootstrap/driver.h|#include \"payload/block_format.h\""
  "tools/pack/base/file_io.h|#include <cstdint>"
  "tools/pack/base/file_io.cpp|#include \"base/file_io.h\"\n#include <sys/stat.h>"
  "tools/pack/pe/pe_image.h|#include \"base/file_io.h\"\n#include \"payload/block_format.h\""
  "tools/pack/pe/pe_reader.h|#include \"pe/pe_image.h\""
  "tools/pack/pe/manifest_text.h|"
  "tools/pack/pe/manifest_text.cpp.in|#include \"pe/manifest_text.h\""
  "tools/pack/block/block_writer.h|#include \"base/file_io.h\""
  "tools/pack/block/block_writer.cpp|#include \"block/block_writer.h\"\n#include \"pe/pe_reader.h\"\n#include \"payload/block_format.h\""
  "tools/pack/cli/commands.h|"
  "tools/pack/cli/main.cpp|#include \"cli/commands.h\"\n#include <block/block_writer.h>\n#include <CLI/CLI.hpp>")

# table|name|what the message must say|file|line added to it[|file|line...];
# each case must fail.
set(cases
  "bootstrap|include from a layer above|paths/expand.cpp includes \"payload/reader.h\"|paths/expand.cpp|#include \"payload/reader.h\""
  "bootstrap|include without a folder|paths/expand.cpp includes \"expand.h\"|paths/expand.cpp|#include \"expand.h\""
  "bootstrap|circle of two units|bootstrap/cleanup -> bootstrap/driver -> bootstrap/cleanup|bootstrap/cleanup.h|#include \"bootstrap/driver.h\""
  "bootstrap|circle through a source file|bootstrap/cleanup -> bootstrap/driver -> bootstrap/cleanup|bootstrap/cleanup.cpp|#include \"bootstrap/driver.h\""
  "bootstrap|circle in angle brackets|bootstrap/cleanup -> bootstrap/driver -> bootstrap/cleanup|bootstrap/cleanup.h|#include <bootstrap/driver.h>"
  "bootstrap|layer above in angle brackets|errors/fatal.h includes \"paths/expand.h\"|errors/fatal.h|#  include <paths/expand.h>"
  "bootstrap|file in a subfolder including a layer above|payload/cache/record.cpp includes \"bootstrap/driver.h\"|payload/cache/record.cpp|#include \"bootstrap/driver.h\""
  "bootstrap|circle through a subfolder|paths/expand -> paths/more/deeper -> paths/expand|paths/expand.h|#include \"paths/more/deeper.h\"|paths/more/deeper.h|#include \"paths/expand.h\""
  "bootstrap|C file including a layer above|resources/no_data.c includes \"bootstrap/driver.h\"|resources/no_data.c|#include \"bootstrap/driver.h\""
  "bootstrap|side folder including the stack|resources/attached_data.h includes \"errors/fatal.h\"|resources/attached_data.h|#include \"errors/fatal.h\""
  "packer|include from a layer above|tools/pack/pe/pe_image.cpp includes \"block/block_writer.h\"|tools/pack/pe/pe_image.cpp|#include \"block/block_writer.h\""
  "packer|format header below pe/|tools/pack/base/file_io.cpp includes \"payload/block_format.h\"|tools/pack/base/file_io.cpp|#include \"payload/block_format.h\""
  "packer|a header of the bootstrap|tools/pack/cli/main.cpp includes \"bootstrap/driver.h\"|tools/pack/cli/main.cpp|#include \"bootstrap/driver.h\""
  "packer|layer above in angle brackets|tools/pack/block/block_writer.h includes \"cli/commands.h\"|tools/pack/block/block_writer.h|#include <cli/commands.h>"
  "packer|file in a subfolder including a layer above|tools/pack/block/cached/record.cpp includes \"cli/commands.h\"|tools/pack/block/cached/record.cpp|#include \"cli/commands.h\""
  "packer|generated source including a layer above|tools/pack/pe/manifest_text.cpp.in includes \"cli/commands.h\"|tools/pack/pe/manifest_text.cpp.in|#include \"cli/commands.h\""
  "packer|circle of two units|tools/pack/pe/pe_image -> tools/pack/pe/pe_reader -> tools/pack/pe/pe_image|tools/pack/pe/pe_image.h|#include \"pe/pe_reader.h\"")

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

function(check root layers out_result out_output)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_ROOT=${root} -DLAYERS=${layers} -P "${CHECKER}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(layers IN ITEMS bootstrap packer)
  write_tree("${WORK}/${layers}" ${${layers}_files})
  check("${WORK}/${layers}" ${layers} result output)
  if(NOT result EQUAL 0)
    string(APPEND failures "  the ${layers} tree that keeps the layers failed:\n${output}\n")
  endif()
endforeach()

set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(POP_FRONT fields layers name expected)
  set(files ${${layers}_files})
  set(added "")
  while(fields)
    list(POP_FRONT fields file line)
    list(APPEND files "${file}|${line}")
    string(APPEND added " ${file}: ${line};")
  endwhile()
  set(root "${WORK}/case_${index}")
  write_tree("${root}" ${files})
  check("${root}" ${layers} result output)
  string(FIND "${output}" "${expected}" found)
  if(result EQUAL 0)
    string(APPEND failures "  passed, though it breaks the ${layers}'s layers: ${name} (${added} )\n")
  elseif(found EQUAL -1)
    string(APPEND failures "  ${name}: the message does not say '${expected}':\n${output}\n")
  endif()
  math(EXPR index "${index} + 1")
endforeach()

if(failures)
  message(FATAL_ERROR "The layering checker misjudged a tree:\n${failures}")
endif()
