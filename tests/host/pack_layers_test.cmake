# Fails when a file of onefile-pack includes a header from a folder above
# its own. The folders stack: cli/ uses block/, pe/ and base/; block/ uses
# pe/ (the main DLL check) and base/; pe/ uses base/. All may use the
# bootstrap's shared format headers in payload/.
#   cmake -DSOURCE_ROOT=<repository> -P pack_layers_test.cmake
cmake_minimum_required(VERSION 3.25)

set(allowed_base base)
set(allowed_pe pe base payload)
set(allowed_block block pe base payload)
set(allowed_cli cli block pe base payload)

set(violations "")
foreach(layer IN ITEMS base pe block cli)
  file(GLOB sources "${SOURCE_ROOT}/tools/pack/${layer}/*.h" "${SOURCE_ROOT}/tools/pack/${layer}/*.cpp"
                    "${SOURCE_ROOT}/tools/pack/${layer}/*.cpp.in")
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
  message(FATAL_ERROR "Includes that run against the packer's layers:\n${violations}")
endif()
