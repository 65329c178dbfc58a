# Fails when a file of the bootstrap includes a header from a folder above its
# own, or when files include each other in a circle. The folders stack:
# bootstrap/ uses cache/, cache/ uses payload/, payload/ uses paths/, each
# may use all the layers below it, and all of them use errors/; resources/
# declares the attached data that a generated source defines, which only
# bootstrap/ reads. Within the stack a file and its
# header are one unit (paths/expand.h and paths/expand.cpp): a unit whose
# files include a header of a second unit depends on it, and no chain of
# such dependencies may lead back to where it started. Files in subfolders
# belong to their top folder's layer, and an include in angle brackets
# counts like one in quotes when it names a folder of the repository
# (<paths/expand.h>; <windows.h> and <sys/types.h> are the system's).
#   cmake -DSOURCE_ROOT=<repository> -P layer_includes_test.cmake
cmake_minimum_required(VERSION 3.25)

set(allowed_errors errors)
set(allowed_paths paths errors)
set(allowed_payload payload paths errors)
set(allowed_cache cache payload paths errors)
set(allowed_resources resources)
set(allowed_bootstrap bootstrap cache payload paths errors resources)

set(violations "")
set(units "")
foreach(layer IN ITEMS errors paths payload cache resources bootstrap)
  file(GLOB_RECURSE sources "${SOURCE_ROOT}/${layer}/*.h" "${SOURCE_ROOT}/${layer}/*.c"
       "${SOURCE_ROOT}/${layer}/*.cpp")
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH shown "${SOURCE_ROOT}" "${source}")
    string(REGEX REPLACE "\\.[^./]*$" "" unit "${shown}")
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
        if(NOT header MATCHES "/" OR NOT IS_DIRECTORY "${SOURCE_ROOT}/${folder}")
          continue()
        endif()
      else()
        continue()
      endif()
      if(NOT header MATCHES "/" OR NOT folder IN_LIST allowed_${layer})
        string(APPEND violations "  ${shown} includes \"${header}\"\n")
      endif()
      string(REGEX REPLACE "\\.[^./]*$" "" used "${header}")
      if(NOT used STREQUAL unit AND NOT used IN_LIST uses_${unit_id})
        list(APPEND uses_${unit_id} "${used}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes that run against the layers:\n${violations}")
endif()

# Units that use no unit left are taken away, round by round; what stays
# lies on a circle or leads into one.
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
  list(JOIN circle " -> " shown)
  list(JOIN left ", " all)
  message(FATAL_ERROR "Files that include each other in a circle:\n  ${shown}\n(on or leading into a circle: ${all})")
endif()
