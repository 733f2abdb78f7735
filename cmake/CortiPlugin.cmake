# The kernels' vector forms: Google Highway, one binary for every x86 target (SSE2 to
# AVX-512), the best the machine runs picked at run time.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HWY REQUIRED IMPORTED_TARGET libhwy)
# AVX3_DL (AVX-512 with VNNI, VBMI2, VPOPCNTDQ and the rest, as on Ice Lake and Zen 4 on) is
# one of the targets only on request in Highway 1.0: asked for wherever the installed
# Highway then has it, for every source that includes Highway (each source's dispatch and
# the tests' and benchmarks' lists of targets must agree on it).
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_DEFINITIONS -DHWY_WANT_AVX3_DL)
set(CMAKE_REQUIRED_INCLUDES ${HWY_INCLUDE_DIRS})
check_cxx_source_compiles([[
#include <hwy/highway.h>
#if !(HWY_TARGETS & HWY_AVX3_DL)
#error "no AVX3_DL target"
#endif
int main() { return 0; }
]] CORTI_HWY_AVX3_DL)
unset(CMAKE_REQUIRED_DEFINITIONS)
unset(CMAKE_REQUIRED_INCLUDES)
if(CORTI_HWY_AVX3_DL)
  set_property(TARGET PkgConfig::HWY APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS HWY_WANT_AVX3_DL)
endif()
# Highway's library is not linked but opened on the first vector call (simd/highway.cpp),
# by the soname of the library found here: corti's sources see Highway's headers and
# settings only (corti_hwy_headers), and each library or module of corti that dispatches
# holds the objects that open it (CORTI_HWY_OBJECTS) and links the dynamic loader
# (CORTI_HWY_LINK). The tests and the benchmarks link Highway's library itself
# (PkgConfig::HWY), which is then the one opened.
add_library(corti_hwy_headers INTERFACE)
foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_DEFINITIONS)
  get_target_property(value PkgConfig::HWY ${property})
  if(value)
    set_property(TARGET corti_hwy_headers PROPERTY ${property} "${value}")
  endif()
endforeach()
set(CORTI_HWY_LIBRARY "${pkgcfg_lib_HWY_hwy}")
corti_soname(CORTI_HWY_SONAME "${CORTI_HWY_LIBRARY}")
corti_symbol_version(CORTI_HWY_VERSION "${CORTI_HWY_LIBRARY}" _ZN3hwy16SupportedTargetsEv)
set(CORTI_HWY_LINK ${CMAKE_DL_LIBS})
# The fast mathematics mode's vector functions: SLEEF, in the kernel library only.
pkg_check_modules(SLEEF REQUIRED IMPORTED_TARGET sleef)

# Each kernel and entry source is compiled once, into an object library of its own, and its
# object is linked into everything that holds it: the plug-ins, the Octave MEX files,
# corti_kernels (static) and corti_kernels_shared, corti_entries. So every consumer has the
# same object, compiled with the same flags:
# - No kernel or entry includes the host's API (frame/mex_api.h), so neither the stand-in
#   host's nor Octave's <mex.h> (CORTI_OCTAVE_MEX) reaches them; only mex_entry.cpp,
#   nfarray_host.cpp and version.cpp see the host, and are compiled once per host.
# - The kernels have default visibility, as corti_kernels_shared exports them (its version
#   script, cmake/corti.map, picks the namespace corti), with -fno-semantic-interposition
#   so that calls between them inline as they would if hidden. The plug-ins and MEX files
#   export mexFunction and mexVersion only, by their version script
#   (cmake/corti-module.map). The entries keep the hidden default: no shared library
#   exports them.
# - None of this touches the arithmetic: the flags that do (-ffp-contract=off, no
#   fast-math, the sanitizers) are the same for every target.
add_library(corti_object_settings INTERFACE)
target_link_libraries(corti_object_settings INTERFACE corti_model_headers corti_hwy_headers)

# corti_object_of(SOURCE OUT [KERNEL]): OUT is the object library of SOURCE (an absolute
# path), made on its first mention; KERNEL gives it the kernels' default visibility.
function(corti_object_of source out)
  file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source}")
  string(MAKE_C_IDENTIFIER "corti_object_${relative}" target)
  if(NOT TARGET ${target})
    add_library(${target} OBJECT "${source}")
    target_link_libraries(${target} PRIVATE corti_object_settings)
    if(ARGV2 STREQUAL "KERNEL")
      set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET default)
      target_compile_options(${target} PRIVATE -fno-semantic-interposition)
    endif()
  endif()
  set(${out} ${target} PARENT_SCOPE)
endfunction()

# The objects of SOURCES, as sources of a target.
function(corti_objects_of out kind)
  set(objects "")
  foreach(source IN LISTS ARGN)
    corti_object_of("${source}" target ${kind})
    list(APPEND objects "$<TARGET_OBJECTS:${target}>")
  endforeach()
  set(${out} "${objects}" PARENT_SCOPE)
endfunction()

# What opens Highway's library (simd/highway.cpp, on simd/library.cpp's opener), hidden in
# whatever holds it.
corti_objects_of(CORTI_HWY_OBJECTS HIDDEN "${PROJECT_SOURCE_DIR}/simd/highway.cpp"
                                          "${PROJECT_SOURCE_DIR}/simd/library.cpp")
corti_object_of("${PROJECT_SOURCE_DIR}/simd/highway.cpp" corti_hwy_loader)
target_compile_definitions(${corti_hwy_loader} PRIVATE CORTI_HWY_SONAME="${CORTI_HWY_SONAME}"
                                                       CORTI_HWY_VERSION="${CORTI_HWY_VERSION}")

# A plug-in module (the stand-in host's NAME.so or Octave's NAME.mex) exports mexFunction
# and mexVersion and nothing else.
function(corti_module_exports target)
  target_link_options(${target} PRIVATE "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/corti-module.map")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/corti-module.map")
endfunction()

# corti_add_fast_kernel(SOURCE...)
#
# Kernel sources of the fast mathematics mode: in corti_kernels, never in a plug-in.
function(corti_add_fast_kernel)
  set(sources ${ARGN})
  list(TRANSFORM sources PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
  set_property(GLOBAL APPEND PROPERTY CORTI_FAST_KERNEL_SOURCES ${sources})
endfunction()

# corti_add_plugin(NAME ENTRY entry.cpp KERNEL kernel.cpp...)
#
# The one registration of a plug-in: every list of the plug-ins (the entries by name, the
# usage lines, the table of plug-ins, the Octave package's INDEX and DESCRIPTION, the MEX
# files, the fuzz targets, the Python functions) is made from the registrations, in their
# order (corti_write_plugin_lists), and its doc/plugins/NAME.txt must exist.
#
# Builds the plug-in NAME as a shared library NAME.so in the plug-in folder of the build,
# exporting only mexFunction and mexVersion. The entry source defines the host-free entry
# corti::entry::NAME (frame/entry.h); the plug-in's mexFunction (frame/mex_entry.cpp)
# calls it on the host's matrices. The kernel objects are also linked into the host-free
# library corti_kernels, and the entries into corti_entries; a source shared by two
# plug-ins is listed by both, compiled once and enters that library once.
function(corti_add_plugin name)
  cmake_parse_arguments(P "" "ENTRY" "KERNEL" ${ARGN})
  if(NOT P_ENTRY OR NOT P_KERNEL)
    message(FATAL_ERROR "corti_add_plugin(${name}) needs ENTRY and KERNEL sources")
  endif()
  list(TRANSFORM P_KERNEL PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
  list(TRANSFORM P_ENTRY PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")

  # Its doc/plugins/NAME.txt, read now so that a plug-in without one fails here.
  corti_read_plugin_doc(${name} doc)
  set_property(GLOBAL APPEND PROPERTY CORTI_PLUGINS ${name})
  set_property(GLOBAL APPEND PROPERTY CORTI_PLUGIN_${name}_ENTRY ${P_ENTRY})
  set_property(GLOBAL APPEND PROPERTY CORTI_PLUGIN_${name}_KERNEL ${P_KERNEL})
  set_property(GLOBAL APPEND PROPERTY CORTI_KERNEL_SOURCES ${P_KERNEL})
  corti_objects_of(kernel KERNEL ${P_KERNEL})
  if(CORTI_LIBRARY_ONLY)
    return()
  endif()
  corti_objects_of(entry ENTRY ${P_ENTRY})

  add_library(${name} MODULE ${entry} ${kernel} ${CORTI_HWY_OBJECTS} $<TARGET_OBJECTS:corti_frame_checks>)
  corti_add_mex_entry(${name} ${name})
  target_link_libraries(${name} PRIVATE corti_frame_entry corti_host ${CORTI_HWY_LINK})
  corti_module_exports(${name})
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY "${CORTI_PLUGIN_DIR}"
    INSTALL_RPATH "$ORIGIN/../..")
  if(NOT CORTI_SANITIZE)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}/corti/plugins")
endfunction()

# corti_add_mex_entry(TARGET ENTRY [FRAME])
#
# Gives TARGET the mexFunction that calls the host-free entry corti::entry::ENTRY, compiled
# against FRAME's view of the host (default corti_frame_headers, the stand-in host's API).
function(corti_add_mex_entry target entry)
  set(frame corti_frame_headers)
  if(ARGC GREATER 2)
    set(frame ${ARGV2})
  endif()
  add_library(${target}_mexfunction OBJECT "${PROJECT_SOURCE_DIR}/frame/mex_entry.cpp")
  target_compile_definitions(${target}_mexfunction PRIVATE CORTI_PLUGIN_ENTRY=${entry})
  target_link_libraries(${target}_mexfunction PRIVATE ${frame})
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_mexfunction>)
endfunction()

# corti_kernels: every kernel, with NFArray served by a scratch scope instead of a host
# (cmake/CortiInstall.cmake adds it as a shared library of the same objects).
# corti_entries: every plug-in's host-free entry with the checks, on corti_kernels, for
# hosts that call the entries directly (the Python module).
function(corti_add_kernel_library)
  get_property(sources GLOBAL PROPERTY CORTI_KERNEL_SOURCES)
  list(REMOVE_DUPLICATES sources)
  get_property(fast GLOBAL PROPERTY CORTI_FAST_KERNEL_SOURCES)
  corti_objects_of(objects KERNEL ${sources} ${fast} "${PROJECT_SOURCE_DIR}/simd/fastmath.cpp"
                                  "${PROJECT_SOURCE_DIR}/frame/scratch.cpp")
  add_library(corti_kernels STATIC ${objects} ${CORTI_HWY_OBJECTS})
  corti_kernel_includes(corti_kernels)
  # SLEEF by its library's name: the kernels' headers do not use it, and an installed
  # corti_kernels names it as the system's libsleef. Highway's library is opened when
  # first used, through the dynamic loader.
  target_link_libraries(corti_kernels PRIVATE sleef ${CORTI_HWY_LINK})

  set(entries "")
  get_property(plugins GLOBAL PROPERTY CORTI_PLUGINS)
  foreach(name IN LISTS plugins)
    get_property(entry GLOBAL PROPERTY CORTI_PLUGIN_${name}_ENTRY)
    list(APPEND entries ${entry})
  endforeach()
  if(CORTI_LIBRARY_ONLY)
    return()
  endif()
  corti_objects_of(entries ENTRY ${entries})
  add_library(corti_entries STATIC ${entries} $<TARGET_OBJECTS:corti_frame_checks>)
  target_link_libraries(corti_entries PUBLIC corti_kernels corti_frame_headers)
endfunction()

# The generated headers of the registered plug-ins, in FOLDER (the build's generated/):
# frame/usage.h (every usage line) and frame/plugins.h (every entry by name); and the
# table of the plug-ins, their calls and what they give, doc/plugins.md of the build.
function(corti_write_plugin_lists folder)
  get_property(plugins GLOBAL PROPERTY CORTI_PLUGINS)
  corti_write_usage_header("${folder}" "${plugins}")
  corti_plugin_table("${plugins}" table)
  string(CONCAT page "# The plug-ins of corti ${PROJECT_VERSION}\n\n"
                     "Made by the build from doc/plugins/NAME.txt of every registered plug-in.\n\n${table}")
  corti_write_if_changed("${PROJECT_BINARY_DIR}/doc/plugins.md" "${page}")
  set(sorted ${plugins})
  list(SORT sorted)
  string(CONCAT content
    "// Made by the build from the plug-ins registered with corti_add_plugin: do not edit.\n"
    "// Every plug-in's host-free entry, by name, for hosts that call the entries directly rather\n"
    "// than through a plug-in's mexFunction (the Python module). Each is defined in its\n"
    "// plug-in's entry source and gathered in the library corti_entries.\n"
    "#pragma once\n\n#include \"frame/entry.h\"\n\nnamespace corti::entry {\n")
  foreach(name IN LISTS sorted)
    string(APPEND content "void ${name}(frame::Host& host);\n")
  endforeach()
  string(CONCAT content "${content}}  // namespace corti::entry\n\nnamespace corti::frame {\n\n"
    "struct NamedEntry {\n  const char* name;\n  Entry entry;\n};\n\n"
    "// In the order of their names.\ninline constexpr NamedEntry kEntries[] = {\n")
  foreach(name IN LISTS sorted)
    string(APPEND content "    {\"${name}\", entry::${name}},\n")
  endforeach()
  string(APPEND content "};\n\n}  // namespace corti::frame\n")
  corti_write_if_changed("${folder}/frame/plugins.h" "${content}")
endfunction()
