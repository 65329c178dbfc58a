# Fails when a file of the bootstrap includes a header from a folder above its
# own. The folders stack: bootstrap/ uses payload/ and paths/, payload/ uses
# paths/, and all of them use errors/; resources/ declares the attached data
# that a generated source defines, which only bootstrap/ reads.
#   cmake -DSOURCE_ROOT=<repository> -P layer_includes_test.cmake
cmake_minimum_required(VERSION 3.25)

set(allowed_errors errors)
set(allowed_paths paths errors)
set(allowed_payload payload paths errors)
set(allowed_resources resources)
set(allowed_bootstrap bootstrap payload paths errors resources)

set(violations "")
foreach(layer IN ITEMS errors paths payload resources bootstrap)
  file(GLOB sources "${SOURCE_ROOT}/${layer}/*.h" "${SOURCE_ROOT}/${layer}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
      string(REGEX MATCH "^[^/]+" folder "${header}")
      if(NOT header MATCHES "/" OR NOT folder IN_LIST allowed_${layer})
        file(RELATIVE_PATH shown "${SOURCE_ROOT}" "${source}")
        string(APPEND violations "  ${shown} includes \"${header}\"\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes that run against the layers:\n${violations}")
endif()
