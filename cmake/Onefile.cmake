# onefile_add_executable: one Windows .exe out of a main DLL and its files.
#
#   onefile_add_executable(NAME
#     MAIN_DLL <file or target>        the DLL that exports run_code
#     [FILES <file>[=<name>]...]       stored under their file names, or
#                                      the names given
#     [DIRECTORIES <dir>[=<name>]...]  stored with their contents, below the
#                                      directory's own name (lib: lib\...),
#                                      or the name given (. for the top);
#                                      the same as onefile-pack's --add
#     [LEVEL <n>] [THREADS <n>]        compression settings of the packer
#     [CACHED [TARGET_DIRECTORY <t>]]  cached mode: unpacked once into a cache
#                                      directory of the user, named by the
#                                      template t (default
#                                      {CACHE_DIR}\onefile\<main DLL name>)
#                                      and the content hash; later starts run
#                                      from there
#     [ICON <file.ico>]                the executable's icon
#     [WINDOWED [SPLASH <file.bmp>]]   a windowed program (no console): errors
#                                      in a message box, a progress window
#                                      for a long unpacking, showing the
#                                      image when SPLASH gives one
#     [VERSION <a.b.c.d>               version information: file and product
#      [COMPANY <text>] [PRODUCT <text>] [DESCRIPTION <text>]])
#
#   onefile_add_executable(NAME BLOCK <file> [NO_VERIFY] [WINDOWED ...] [ICON ...] [VERSION ...])
#                                  an attached data block made beforehand by
#                                  onefile-pack; NO_VERIFY embeds it unchecked
#
# The packer is the program named by ONEFILE_PACK_EXECUTABLE (a host build's
# or an installed onefile-pack when cross-compiling), else the onefile-pack
# target of this build, which a cross build runs through its emulator.
#
#   onefile_pack_command(<command_var> <depends_var>)
#                                  that packer for a custom command of the
#                                  caller's own: COMMAND ${command_var} ...
#                                  DEPENDS ${depends_var}
#
# Every executable carries the application manifest as resource 1 of type
# 24; ICON and VERSION add resources of types 14/3 and 16 next to it, and
# SPLASH bitmap 1 (type 2), the same ones that onefile-pack build writes.

# The installed package's config names its own packer as the default.
if(NOT DEFINED _onefile_default_pack_executable)
  set(_onefile_default_pack_executable "")
endif()
set(ONEFILE_PACK_EXECUTABLE "${_onefile_default_pack_executable}" CACHE FILEPATH
    "onefile-pack to run at build time (empty: the in-tree target)")

# Functions run in the caller's directory, where this directory's variables
# are not seen: the manifest's path is global.
get_property(_onefile_manifest_set GLOBAL PROPERTY ONEFILE_MANIFEST_FILE SET)
if(NOT _onefile_manifest_set)
  set_property(GLOBAL PROPERTY ONEFILE_MANIFEST_FILE "${CMAKE_CURRENT_LIST_DIR}/../resources/onefile.manifest")
endif()

function(onefile_pack_command out_command out_depends)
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

# A text as a resource script's string literal: quotes doubled, backslashes
# escaped.
function(_onefile_rc_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\"\"" text "${text}")
  string(REGEX REPLACE "[\r\n\t]" " " text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# The resource script of one executable: manifest, icon, version information.
function(_onefile_resource_script name out_script out_depends)
  get_property(manifest GLOBAL PROPERTY ONEFILE_MANIFEST_FILE)
  set(depends "${manifest}")
  _onefile_rc_string(manifest_literal "${manifest}")
  # UTF-8, so texts such as a company name keep every character.
  set(script "#pragma code_page(65001)\n1 24 ${manifest_literal}\n")
  if(ARG_ICON)
    get_filename_component(icon "${ARG_ICON}" ABSOLUTE)
    if(NOT EXISTS "${icon}")
      message(FATAL_ERROR "onefile_add_executable(${name}): ICON ${ARG_ICON} does not exist")
    endif()
    _onefile_rc_string(icon_literal "${icon}")
    string(APPEND script "1 ICON ${icon_literal}\n")
    list(APPEND depends "${icon}")
  endif()
  if(ARG_SPLASH)
    get_filename_component(splash "${ARG_SPLASH}" ABSOLUTE)
    # A file made by the build is checked by the resource compiler.
    get_source_file_property(splash_generated "${splash}" GENERATED)
    if(EXISTS "${splash}")
      file(READ "${splash}" splash_magic LIMIT 2 HEX)
      if(NOT splash_magic STREQUAL "424d")
        message(FATAL_ERROR "onefile_add_executable(${name}): SPLASH ${ARG_SPLASH} is not a BMP file")
      endif()
    elseif(NOT splash_generated)
      message(FATAL_ERROR "onefile_add_executable(${name}): SPLASH ${ARG_SPLASH} does not exist")
    endif()
    _onefile_rc_string(splash_literal "${splash}")
    string(APPEND script "1 BITMAP ${splash_literal}\n")
    list(APPEND depends "${splash}")
  endif()
  if(ARG_VERSION)
    if(NOT ARG_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
      message(FATAL_ERROR "onefile_add_executable(${name}): VERSION ${ARG_VERSION} is not four numbers a.b.c.d")
    endif()
    set(parts "")
    foreach(index RANGE 1 4)
      if(CMAKE_MATCH_${index} GREATER 65535)
        message(FATAL_ERROR "onefile_add_executable(${name}): VERSION ${ARG_VERSION} has a part above 65535")
      endif()
      math(EXPR part "${CMAKE_MATCH_${index}}")
      list(APPEND parts ${part})
    endforeach()
    list(JOIN parts "," numbers)
    list(JOIN parts "." version_text)
    string(APPEND script
      "1 VERSIONINFO\n"
      "FILEVERSION ${numbers}\n"
      "PRODUCTVERSION ${numbers}\n"
      "FILEFLAGSMASK 0x3F\n"
      "FILEFLAGS 0x0\n"
      "FILEOS 0x40004\n"
      "FILETYPE 0x1\n"
      "FILESUBTYPE 0x0\n"
      "BEGIN\n"
      "  BLOCK \"StringFileInfo\"\n"
      "  BEGIN\n"
      "    BLOCK \"040904B0\"\n"
      "    BEGIN\n")
    set(value_CompanyName "${ARG_COMPANY}")
    set(value_FileDescription "${ARG_DESCRIPTION}")
    set(value_FileVersion "${version_text}")
    set(value_ProductName "${ARG_PRODUCT}")
    set(value_ProductVersion "${version_text}")
    foreach(key IN ITEMS CompanyName FileDescription FileVersion ProductName ProductVersion)
      if(NOT value_${key} STREQUAL "")
        _onefile_rc_string(value_literal "${value_${key}}")
        string(APPEND script "      VALUE \"${key}\", ${value_literal}\n")
      endif()
    endforeach()
    string(APPEND script
      "    END\n"
      "  END\n"
      "  BLOCK \"VarFileInfo\"\n"
      "  BEGIN\n"
      "    VALUE \"Translation\", 0x409, 1200\n"
      "  END\n"
      "END\n")
  elseif(ARG_COMPANY OR ARG_PRODUCT OR ARG_DESCRIPTION)
    message(FATAL_ERROR "onefile_add_executable(${name}): COMPANY, PRODUCT and DESCRIPTION are version "
                        "information and need VERSION")
  endif()
  set(path "${CMAKE_CURRENT_BINARY_DIR}/${name}.onefile/resources.rc")
  # Written only when it changes, so a reconfigure does not relink.
  set(old_script "")
  if(EXISTS "${path}")
    file(READ "${path}" old_script)
  endif()
  if(NOT old_script STREQUAL script)
    file(WRITE "${path}" "${script}")
  endif()
  set(${out_script} "${path}" PARENT_SCOPE)
  set(${out_depends} "${depends}" PARENT_SCOPE)
endfunction()

# A FILES or DIRECTORIES item, PATH[=NAME] as onefile-pack's --add takes
# it: split at the last "=" (a PATH that contains "=" needs a trailing "="),
# PATH made absolute, NAME by default the file's or directory's own name, so
# DIRECTORIES lib stores lib\... as --add lib does.
function(_onefile_stored_name target item out_path out_name)
  set(path "${item}")
  set(stored "")
  if(item MATCHES "^(.*)=([^=]*)$")
    set(path "${CMAKE_MATCH_1}")
    set(stored "${CMAKE_MATCH_2}")
    if(stored STREQUAL "" AND NOT path MATCHES "=")
      message(FATAL_ERROR "onefile_add_executable(${target}): ${item}: the name after '=' is empty; give a name "
                          "or leave out the '='")
    endif()
  endif()
  get_filename_component(path "${path}" ABSOLUTE)
  if(stored STREQUAL "")
    get_filename_component(stored "${path}" NAME)
  endif()
  set(${out_path} "${path}" PARENT_SCOPE)
  set(${out_name} "${stored}" PARENT_SCOPE)
endfunction()

function(onefile_add_executable name)
  set(flags NO_VERIFY CACHED WINDOWED)
  set(single_values MAIN_DLL BLOCK LEVEL THREADS TARGET_DIRECTORY ICON SPLASH VERSION COMPANY PRODUCT DESCRIPTION)
  set(list_values FILES DIRECTORIES)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "${flags}" "${single_values}" "${list_values}")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "onefile_add_executable(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(ARG_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "onefile_add_executable(${name}): ${ARG_KEYWORDS_MISSING_VALUES} needs a value")
  endif()
  # A misspelt keyword after FILES or DIRECTORIES would be taken for one
  # more file and fail only at build time: a word in capitals that names
  # no file is reported here.
  foreach(item IN LISTS ARG_FILES ARG_DIRECTORIES)
    get_filename_component(item_path "${item}" ABSOLUTE)
    get_source_file_property(item_generated "${item_path}" GENERATED)
    if(item MATCHES "^[A-Z][A-Z0-9_]*$" AND NOT EXISTS "${item_path}" AND NOT item_generated)
      message(FATAL_ERROR "onefile_add_executable(${name}): unknown keyword ${item} (no file of that name "
                          "either); the keywords are MAIN_DLL BLOCK FILES DIRECTORIES LEVEL THREADS CACHED "
                          "TARGET_DIRECTORY NO_VERIFY WINDOWED SPLASH ICON VERSION COMPANY PRODUCT DESCRIPTION")
    endif()
  endforeach()
  if(ARG_MAIN_DLL AND ARG_BLOCK)
    message(FATAL_ERROR "onefile_add_executable(${name}): give MAIN_DLL or BLOCK, not both")
  endif()
  if(NOT ARG_MAIN_DLL AND NOT ARG_BLOCK)
    message(FATAL_ERROR "onefile_add_executable(${name}): MAIN_DLL or BLOCK is required")
  endif()
  if(ARG_BLOCK AND (ARG_FILES OR ARG_DIRECTORIES OR ARG_LEVEL OR ARG_THREADS OR ARG_CACHED OR ARG_TARGET_DIRECTORY))
    message(FATAL_ERROR "onefile_add_executable(${name}): FILES, DIRECTORIES, LEVEL, THREADS, CACHED and "
                        "TARGET_DIRECTORY go with MAIN_DLL; a BLOCK holds its files and run mode already")
  endif()
  if(ARG_SPLASH AND NOT ARG_WINDOWED)
    message(FATAL_ERROR "onefile_add_executable(${name}): SPLASH is the progress window's image and needs WINDOWED")
  endif()
  if(ARG_TARGET_DIRECTORY AND NOT ARG_CACHED)
    message(FATAL_ERROR "onefile_add_executable(${name}): TARGET_DIRECTORY is the cache directory's template "
                        "and needs CACHED")
  endif()

  onefile_pack_command(pack pack_depends)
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
    # The packer is always given the name, so that an absolute path with a
    # "=" in it is never split.
    foreach(file IN LISTS ARG_FILES)
      _onefile_stored_name(${name} "${file}" file file_name)
      list(APPEND pack_arguments --add "${file}=${file_name}")
      list(APPEND inputs "${file}")
    endforeach()
    foreach(directory IN LISTS ARG_DIRECTORIES)
      _onefile_stored_name(${name} "${directory}" directory directory_name)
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
    if(ARG_CACHED)
      list(APPEND pack_arguments --cached)
    endif()
    if(ARG_TARGET_DIRECTORY)
      list(APPEND pack_arguments --target-directory "${ARG_TARGET_DIRECTORY}")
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

  _onefile_resource_script(${name} resource_script resource_depends)
  set_source_files_properties("${resource_script}" PROPERTIES OBJECT_DEPENDS "${resource_depends}")

  add_executable(${name} "${source}" "${resource_script}")
  if(ARG_WINDOWED)
    target_link_libraries(${name} PRIVATE onefile::bootstrap_windowed_main)
  else()
    target_link_libraries(${name} PRIVATE onefile::bootstrap_main)
  endif()
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
endfunction()
