# Fails when a file includes a header from a folder its layer may not use,
# or when files include each other in a circle. One table of layers per
# program, picked by name:
#   cmake -DSOURCE_ROOT=<repository> -DLAYERS=bootstrap|packer -P layer_includes_test.cmake
#
# A table lists the program's folders bottom first, one line each, as
# folders of its root (includes name them from there: "pe/pe_image.h" is
# tools/pack/pe/pe_image.h). A folder's files may include the headers of
# their own folder, of every folder on the lines before it, and of the
# folders named after "+" on its line or on those lines. A folder named only
# after "+" stands beside the stack: its files, where it lies under the root,
# include only each other.
#
# Adding a layer is one line where it sits in the stack: cache/, between
# payload/ and bootstrap/, is the line "cache" between "payload" and
# "bootstrap", by which cache/ may use payload/, paths/ and errors/, and
# bootstrap/ may use cache/. The case test (layer_includes_cases_test.cmake)
# runs this file over small trees and needs no change for it.
#
# Within a program a file and its header are one unit (paths/expand.h and
# paths/expand.cpp): a unit whose files include a header of a second unit
# depends on it, and no chain of such dependencies may lead back to where it
# started. Files in subfolders belong to their top folder's layer, and an
# include in angle brackets counts like one in quotes when it names a folder
# of the table or of the repository (<paths/expand.h>; <windows.h>,
# <sys/types.h> and <CLI/CLI.hpp> are the system's or a dependency's).
cmake_minimum_required(VERSION 3.25)

# The bootstrap, in the repository's top folders. resources/ declares the
# attached data that a generated source defines, which only bootstrap/ reads.
set(bootstrap_root "")
set(bootstrap_layers
  "errors"
  "paths"
  "payload"
  "cache"
  "bootstrap + resources")

# onefile-pack, in tools/pack. From pe/ up it may also use the bootstrap's
# shared format headers in payload/ (block_format.h, entry_name_rules.h),
# which the bootstrap's table checks.
set(packer_root "tools/pack")
set(packer_layers
  "base"
  "pe + payload"
  "block"
  "cli")

if(NOT DEFINED ${LAYERS}_layers)
  message(FATAL_ERROR "No table of layers named \"${LAYERS}\": pass -DLAYERS=bootstrap or -DLAYERS=packer")
endif()
set(root "${${LAYERS}_root}")
if(root STREQUAL "")
  set(root_path "${SOURCE_ROOT}")
  set(shown_prefix "")
else()
  set(root_path "${SOURCE_ROOT}/${root}")
  set(shown_prefix "${root}/")
endif()

# allowed_<folder>: the folders its files may include. What a line allows,
# every later line allows too.
set(stack "")
set(side "")
set(below "")
foreach(line IN LISTS ${LAYERS}_layers)
  string(REPLACE "+" ";" parts "${line}")
  list(POP_FRONT parts folder)
  string(STRIP "${folder}" folder)
  string(REGEX MATCHALL "[^ \t;]+" extras "${parts}")
  list(APPEND below ${extras})
  list(APPEND stack "${folder}")
  list(APPEND side ${extras})
  set(allowed_${folder} ${folder} ${below})
  list(APPEND below "${folder}")
endforeach()
list(REMOVE_ITEM side ${stack})
list(REMOVE_DUPLICATES side)
foreach(folder IN LISTS side)
  set(allowed_${folder} ${folder})
endforeach()
set(table_folders ${stack} ${side})

set(violations "")
set(units "")
set(files_seen 0)
foreach(layer IN LISTS table_folders)
  file(GLOB_RECURSE sources "${root_path}/${layer}/*.h" "${root_path}/${layer}/*.h.in" "${root_path}/${layer}/*.c"
       "${root_path}/${layer}/*.cpp" "${root_path}/${layer}/*.cpp.in")
  foreach(source IN LISTS sources)
    math(EXPR files_seen "${files_seen} + 1")
    file(RELATIVE_PATH name "${root_path}" "${source}")
    set(shown "${shown_prefix}${name}")
    string(REGEX REPLACE "\\.[^/]*$" "" unit "${name}")
    string(MAKE_C_IDENTIFIER "${unit}" unit_id)
    if(NOT unit IN_LIST units)
      list(APPEND units "${unit}")
      set(uses_${unit_id} "")
    endif()
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS includes)
      if(line MATCHES "^[^\"<]*\"([^\"]*)\"")
        set(header "${CMAKE_MATCH_1}")
        string(REGEX MATCH "^[^/]+" folder "${header}")
      elseif(line MATCHES "^[^<]*<([^>]*)>")
        set(header "${CMAKE_MATCH_1}")
        string(REGEX MATCH "^[^/]+" folder "${header}")
        if(NOT header MATCHES "/")
          continue()
        endif()
        if(NOT folder IN_LIST table_folders AND NOT IS_DIRECTORY "${root_path}/${folder}"
           AND NOT IS_DIRECTORY "${SOURCE_ROOT}/${folder}")
          continue()
        endif()
      else()
        continue()
      endif()
      if(NOT header MATCHES "/" OR NOT folder IN_LIST allowed_${layer})
        string(APPEND violations "  ${shown} includes \"${header}\"\n")
      endif()
      string(REGEX REPLACE "\\.[^/]*$" "" used "${header}")
      if(NOT used STREQUAL unit AND NOT used IN_LIST uses_${unit_id})
        list(APPEND uses_${unit_id} "${used}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(files_seen EQUAL 0)
  list(JOIN table_folders ", " all)
  message(FATAL_ERROR "No source files in ${root_path} under ${all}: is SOURCE_ROOT the repository?")
endif()
if(violations)
  message(FATAL_ERROR "Includes that run against the ${LAYERS}'s layers:\n${violations}")
endif()

# Units that use no unit left are taken away, round by round; what stays
# lies on a circle or leads into one. A unit outside the table (a shared
# header of another program) never stays.
set(left ${units})
set(progress TRUE)
while(progress)
  set(progress FALSE)
  set(next "")
  foreach(unit IN LISTS left)
    string(MAKE_C_IDENTIFIER "${unit}" unit_id)
    set(waits FALSE)
    foreach(used IN LISTS uses_${unit_id})
      if(used IN_LIST left)
        set(waits TRUE)
        break()
      endif()
    endforeach()
    if(waits)
      list(APPEND next "${unit}")
    else()
      set(progress TRUE)
    endif()
  endforeach()
  set(left ${next})
endwhile()

if(left)
  # One circle, found by following the remaining dependencies from the first
  # unit left until a unit comes round again.
  list(GET left 0 unit)
  set(path "")
  while(NOT unit IN_LIST path)
    list(APPEND path "${unit}")
    string(MAKE_C_IDENTIFIER "${unit}" unit_id)
    foreach(used IN LISTS uses_${unit_id})
      if(used IN_LIST left)
        set(unit "${used}")
        break()
      endif()
    endforeach()
  endwhile()
  list(FIND path "${unit}" circle_start)
  list(SUBLIST path ${circle_start} -1 circle)
  list(APPEND circle "${unit}")
  list(TRANSFORM circle PREPEND "${shown_prefix}")
  list(TRANSFORM left PREPEND "${shown_prefix}")
  list(JOIN circle " -> " shown)
  list(JOIN left ", " all)
  message(FATAL_ERROR "Files of the ${LAYERS} that include each other in a circle:\n  ${shown}\n(on or leading into a circle: ${all})")
endif()
