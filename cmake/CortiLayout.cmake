# corti_include_folders(TARGET FOLDER...)
#
# Each library sees, and shows to what links it, only its own folders of the tree: the
# FOLDERs (paths from the top of the tree, "io", "tools/corti") are linked under an include
# folder of TARGET's own in the build tree, so that "io/matfile.h" is found by what links
# corti_io and by nothing else. What a floor does not link, it cannot include.
function(corti_include_folders target)
  set(root "${PROJECT_BINARY_DIR}/include-of/${target}")
  foreach(folder IN LISTS ARGN)
    get_filename_component(parent "${root}/${folder}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    if(NOT EXISTS "${root}/${folder}")
      file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC)
    endif()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${root}>)
  else()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
  endif()
endfunction()

# corti_soname(OUT LIBRARY): the soname of the shared library LIBRARY (a path), for a
# library that corti opens when first used rather than links.
function(corti_soname out library)
  execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${library}" OUTPUT_VARIABLE dump RESULT_VARIABLE failed
                  ERROR_QUIET)
  if(failed OR NOT dump MATCHES "SONAME +([^ \n]+)")
    message(FATAL_ERROR "corti: cannot read the soname of ${library}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# corti_symbol_version(OUT LIBRARY SYMBOL): the version that LIBRARY gives its dynamic
# symbol SYMBOL (a C++ name as the linker sees it), empty for a symbol of no version.
function(corti_symbol_version out library symbol)
  execute_process(COMMAND "${CMAKE_OBJDUMP}" -T "${library}" OUTPUT_VARIABLE dump RESULT_VARIABLE failed
                  ERROR_QUIET)
  if(failed OR NOT dump MATCHES "[ \t]([^ \t\n]+)[ \t]+${symbol}\n")
    message(FATAL_ERROR "corti: ${library} has no function ${symbol}")
  endif()
  set(version "${CMAKE_MATCH_1}")
  if(version STREQUAL "Base")
    set(version "")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()
