# corti_add_plugin(NAME ENTRY entry.cpp KERNEL kernel.cpp...)
#
# Builds the plug-in NAME as a shared library NAME.so in the plug-in folder of the build,
# exporting only mexFunction and mexVersion. The kernel sources are also collected into
# the host-free library corti_kernels; a source shared by two plug-ins is listed by both
# and enters that library once.
function(corti_add_plugin name)
  cmake_parse_arguments(P "" "ENTRY" "KERNEL" ${ARGN})
  if(NOT P_ENTRY OR NOT P_KERNEL)
    message(FATAL_ERROR "corti_add_plugin(${name}) needs ENTRY and KERNEL sources")
  endif()
  list(TRANSFORM P_KERNEL PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
  list(TRANSFORM P_ENTRY PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")

  add_library(${name} MODULE ${P_ENTRY} ${P_KERNEL})
  target_link_libraries(${name} PRIVATE corti_frame_entry corti_host)
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY "${CORTI_PLUGIN_DIR}"
    INSTALL_RPATH "$ORIGIN/../..")
  if(NOT CORTI_SANITIZE)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}/corti/plugins")

  set_property(GLOBAL APPEND PROPERTY CORTI_PLUGINS ${name})
  set_property(GLOBAL APPEND PROPERTY CORTI_PLUGIN_${name}_ENTRY ${P_ENTRY})
  set_property(GLOBAL APPEND PROPERTY CORTI_PLUGIN_${name}_KERNEL ${P_KERNEL})
  set_property(GLOBAL APPEND PROPERTY CORTI_KERNEL_SOURCES ${P_KERNEL})
endfunction()

# corti_kernels: every kernel, with NFArray served by a scratch scope instead of a host.
function(corti_add_kernel_library)
  get_property(sources GLOBAL PROPERTY CORTI_KERNEL_SOURCES)
  list(REMOVE_DUPLICATES sources)
  add_library(corti_kernels STATIC ${sources})
  target_link_libraries(corti_kernels PUBLIC corti_frame_scratch)
endfunction()
