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
