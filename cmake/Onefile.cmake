# onefile_add_executable: one Windows .exe out of a main DLL and its files.
#
#   onefile_add_executable(NAME
#     MAIN_DLL <file or target>        the DLL that exports run_code
#     [FILES <file>...]                stored under their file names
#     [DIRECTORIES <dir>...]           stored with their contents, below the
#                                      directory's own name
#     [LEVEL <n>] [THREADS <n>])       compression settings of the packer
#
#   onefile_add_executable(NAME BLOCK <file> [NO_VERIFY])
#                                  an attached data block made beforehand by
#                                  onefile-pack; NO_VERIFY embeds it unchecked
#
# The packer is the onefile-pack target of this build, or the program named
# by ONEFILE_PACK_EXECUTABLE (a host build's packer when cross-compiling).

set(ONEFILE_PACK_EXECUTABLE "" CACHE FILEPATH "onefile-pack to run at build time (empty: the in-tree target)")

function(_onefile_packer out_command out_depends)
  if(ONEFILE_PACK_EXECUTABLE)
    set(${out_command} "${ONEFILE_PACK_EXECUTABLE}" PARENT_SCOPE)
    set(${out_depends} "${ONEFILE_PACK_EXECUTABLE}" PARENT_SCOPE)
  elseif(TARGET onefile-pack)
    # A target named as a custom command runs through the cross-compiling
    # emulator when there is one.
    set(${out_command} onefile-pack PARENT_SCOPE)
    set(${out_depends} onefile-pack PARENT_SCOPE)
  else()
    message(FATAL_ERROR "onefile_add_executable needs the onefile-pack target or ONEFILE_PACK_EXECUTABLE")
  endif()
endfunction()

function(onefile_add_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "NO_VERIFY" "MAIN_DLL;BLOCK;LEVEL;THREADS" "FILES;DIRECTORIES")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "onefile_add_executable(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(ARG_MAIN_DLL AND ARG_BLOCK)
    message(FATAL_ERROR "onefile_add_executable(${name}): give MAIN_DLL or BLOCK, not both")
  endif()
  if(NOT ARG_MAIN_DLL AND NOT ARG_BLOCK)
    message(FATAL_ERROR "onefile_add_executable(${name}): MAIN_DLL or BLOCK is required")
  endif()

  _onefile_packer(pack pack_depends)
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${name}.onefile")
  set(source "${work}/attached_data.c")

  if(ARG_BLOCK)
    get_filename_component(block "${ARG_BLOCK}" ABSOLUTE)
    set(block_depends "${block}")
  else()
    set(block "${work}/attached_data.bin")
    if(TARGET ${ARG_MAIN_DLL})
      set(main "$<TARGET_FILE:${ARG_MAIN_DLL}>")
      set(inputs ${ARG_MAIN_DLL})
    else()
      get_filename_component(main "${ARG_MAIN_DLL}" ABSOLUTE)
      set(inputs "${main}")
    endif()
    set(pack_arguments pack --main "${main}")
    foreach(file IN LISTS ARG_FILES)
      get_filename_component(file "${file}" ABSOLUTE)
      list(APPEND pack_arguments --add "${file}")
      list(APPEND inputs "${file}")
    endforeach()
    foreach(directory IN LISTS ARG_DIRECTORIES)
      get_filename_component(directory "${directory}" ABSOLUTE)
      get_filename_component(directory_name "${directory}" NAME)
      list(APPEND pack_arguments --add "${directory}=${directory_name}")
      file(GLOB_RECURSE directory_files CONFIGURE_DEPENDS "${directory}/*")
      list(APPEND inputs ${directory_files})
    endforeach()
    if(ARG_LEVEL)
      list(APPEND pack_arguments --level ${ARG_LEVEL})
    endif()
    if(ARG_THREADS)
      list(APPEND pack_arguments --threads ${ARG_THREADS})
    endif()
    add_custom_command(OUTPUT "${block}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${work}"
      COMMAND ${pack} ${pack_arguments} -o "${block}"
      DEPENDS ${inputs} ${pack_depends}
      COMMENT "Packing ${name}"
      VERBATIM)
    set(block_depends "${block}")
  endif()

  set(embed_arguments embed "${block}" -o "${source}")
  if(ARG_NO_VERIFY)
    list(APPEND embed_arguments --no-verify)
  endif()
  add_custom_command(OUTPUT "${source}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${work}"
    COMMAND ${pack} ${embed_arguments}
    DEPENDS ${block_depends} ${pack_depends}
    COMMENT "Embedding the attached data of ${name}"
    VERBATIM)
  # The generated source pulls the block in with .incbin, which the
  # dependency scanner cannot see.
  set_source_files_properties("${source}" PROPERTIES GENERATED TRUE OBJECT_DEPENDS "${block}")

  add_executable(${name} "${source}" $<TARGET_OBJECTS:onefile_bootstrap_main>)
  target_link_libraries(${name} PRIVATE onefile_bootstrap_core)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    # Sections start on page boundaries in the file too, so a loader can map
    # the attached data instead of reading it: Wine copies every section of
    # a 512-byte aligned image into private memory at each start, about
    # 1 ms per MB of attached data in both the parent and the child.
    target_link_options(${name} PRIVATE -municode -Wl,--gc-sections -Wl,--file-alignment,4096
                        $<$<CONFIG:Release,MinSizeRel>:-s>)
  endif()
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
endfunction()
