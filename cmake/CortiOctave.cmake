# corti_add_octave_plugins()
#
# Builds every plug-in registered with corti_add_plugin a second time, as an Octave MEX file
# NAME.mex in the folder octave/ of the build tree, of the same entry and kernel objects
# with the frame compiled for Octave's <mex.h> (CORTI_OCTAVE_MEX). One addpath of that
# folder makes every plug-in callable from Octave.
#
# Octave is found through its mkoctfile; without it, or in a sanitizer build (an
# instrumented MEX file cannot be loaded by an uninstrumented octave), nothing is built and
# the configure output says so. Sets CORTI_OCTAVE_FOUND, CORTI_OCTAVE_CLI and
# CORTI_OCTAVE_MEX_DIR for the Octave tests.
option(CORTI_OCTAVE "Also build the plug-ins as Octave MEX files when Octave is installed" ON)

macro(corti_octave_off why)
  message(STATUS "corti: no Octave MEX files and no Octave tests: ${why}")
  set(CORTI_OCTAVE_FOUND OFF PARENT_SCOPE)
  return()
endmacro()

function(corti_add_octave_plugins)
  if(NOT CORTI_OCTAVE)
    corti_octave_off("CORTI_OCTAVE is OFF")
  endif()
  if(CORTI_SANITIZE)
    corti_octave_off("off in the sanitizer build (CORTI_SANITIZE), since an instrumented MEX file cannot load into an uninstrumented octave")
  endif()

  find_program(CORTI_MKOCTFILE mkoctfile)
  find_program(CORTI_OCTAVE_CLI octave-cli)
  if(NOT CORTI_MKOCTFILE OR NOT CORTI_OCTAVE_CLI)
    message(WARNING "corti: Octave not found (mkoctfile and octave-cli, from the Debian packages "
                    "octave and liboctave-dev; scripts/install-deps installs them): the Octave "
                    "MEX files and the Octave tests are not built")
    set(CORTI_OCTAVE_FOUND OFF PARENT_SCOPE)
    return()
  endif()

  foreach(var OCTAVE_VERSION INCFLAGS OCTLIBDIR)
    execute_process(COMMAND "${CORTI_MKOCTFILE}" -p ${var} OUTPUT_VARIABLE value
                    RESULT_VARIABLE status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
      corti_octave_off("'${CORTI_MKOCTFILE} -p ${var}' failed")
    endif()
    set(octave_${var} "${value}")
  endforeach()
  separate_arguments(incflags UNIX_COMMAND "${octave_INCFLAGS}")
  set(include_dirs "")
  foreach(flag IN LISTS incflags)
    if(flag MATCHES "^-I(.+)$")
      list(APPEND include_dirs "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  find_path(CORTI_OCTAVE_MEX_H mex.h PATHS ${include_dirs} NO_DEFAULT_PATH)
  find_library(CORTI_OCTINTERP octinterp PATHS "${octave_OCTLIBDIR}" NO_DEFAULT_PATH)
  find_library(CORTI_LIBOCTAVE octave PATHS "${octave_OCTLIBDIR}" NO_DEFAULT_PATH)
  if(NOT CORTI_OCTAVE_MEX_H OR NOT CORTI_OCTINTERP OR NOT CORTI_LIBOCTAVE)
    corti_octave_off("Octave ${octave_OCTAVE_VERSION} has no mex.h or no libraries (install liboctave-dev)")
  endif()

  # The frame for Octave: NFArray on Octave's mxCalloc, the version export and the
  # mexFunction that Octave calls; each MEX file adds the entry checks and the call of its
  # entry (frame/mex_entry.cpp) compiled for Octave's <mex.h>.
  add_library(corti_frame_octave OBJECT
    "${PROJECT_SOURCE_DIR}/frame/nfarray_host.cpp" "${PROJECT_SOURCE_DIR}/frame/version.cpp"
    "${PROJECT_SOURCE_DIR}/frame/octave_entry.cpp")
  target_compile_definitions(corti_frame_octave PUBLIC CORTI_OCTAVE_MEX)
  target_include_directories(corti_frame_octave SYSTEM PUBLIC ${include_dirs})
  target_link_libraries(corti_frame_octave PUBLIC corti_frame_headers corti_model_headers)

  set(mex_dir "${PROJECT_BINARY_DIR}/octave")
  get_property(plugins GLOBAL PROPERTY CORTI_PLUGINS)
  set(targets "")
  foreach(name IN LISTS plugins)
    # The plug-in's own entry and kernel objects (cmake/CortiPlugin.cmake), compiled once
    # for every host: neither sees <mex.h>.
    get_property(entry GLOBAL PROPERTY CORTI_PLUGIN_${name}_ENTRY)
    get_property(kernel GLOBAL PROPERTY CORTI_PLUGIN_${name}_KERNEL)
    corti_objects_of(entry ENTRY ${entry})
    corti_objects_of(kernel KERNEL ${kernel})
    add_library(${name}_mex MODULE ${entry} ${kernel} ${CORTI_HWY_OBJECTS} $<TARGET_OBJECTS:corti_frame_checks>)
    corti_add_mex_entry(${name}_mex ${name} corti_frame_octave)
    target_link_libraries(${name}_mex PRIVATE corti_frame_octave ${CORTI_HWY_LINK} "${CORTI_OCTINTERP}"
                                              "${CORTI_LIBOCTAVE}")
    # -Bsymbolic as mkoctfile links: each MEX file binds to its own definitions, whatever
    # other MEX files Octave has loaded.
    target_link_options(${name}_mex PRIVATE -Wl,--no-undefined -Wl,-Bsymbolic)
    corti_module_exports(${name}_mex)
    set_target_properties(${name}_mex PROPERTIES
      OUTPUT_NAME ${name} PREFIX "" SUFFIX ".mex" LIBRARY_OUTPUT_DIRECTORY "${mex_dir}")
    # Installed, it names Octave's private library folder, as the build tree's does, so
    # that the libraries it needs (and the packages that hold them) can be found.
    set_target_properties(${name}_mex PROPERTIES INSTALL_RPATH "${octave_OCTLIBDIR}")
    install(TARGETS ${name}_mex LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}/corti/octave")
    list(APPEND targets ${name}_mex)
  endforeach()
  add_custom_target(corti_octave)
  add_dependencies(corti_octave ${targets})

  list(LENGTH targets count)
  message(STATUS "corti: Octave ${octave_OCTAVE_VERSION}: ${count} plug-ins as MEX files in ${mex_dir}")
  set(CORTI_OCTAVE_FOUND ON PARENT_SCOPE)
  set(CORTI_OCTAVE_MEX_DIR "${mex_dir}" PARENT_SCOPE)
  set(CORTI_OCTAVE_VERSION "${octave_OCTAVE_VERSION}" PARENT_SCOPE)
  set(CORTI_OCTAVE_PLUGINS "${plugins}" PARENT_SCOPE)
endfunction()
