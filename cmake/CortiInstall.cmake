# The kernels and the chain as installed libraries for other C++ projects.
#
#   #include <corti/haircell.h>   corti::haircell::trans, and so on for every kernel
#   #include <corti/chain.h>      corti::chain: settings, conventions and the streaming engine
#   #include <corti/scratch.h>    corti::ScratchScope
#   #include <corti/version.h>    CORTI_VERSION
#
# The headers under include/corti/ hold the public API, each complete in itself; a model's
# own header (transduction/meddis.h, ...) includes its public one and adds what only corti
# and its tests use. Only include/corti/ and version.h are installed. Each library comes
# static (libcorti_kernels.a, libcorti_chain.a) and shared with a SOVERSION
# (libcorti_kernels.so.0, libcorti_chain.so.0); the shared ones export the public API by
# name (cmake/corti.map) and find each other beside themselves. find_package(corti) gives
# corti::kernels and corti::chain (shared) and corti::kernels_static and
# corti::chain_static, each asking its users for C++17; pkg-config gives corti (the chain
# and the kernels).

# The public headers: everything in include/corti/, and the generated version.h.
file(GLOB CORTI_PUBLIC_HEADERS CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/include/corti/*.h")
list(APPEND CORTI_PUBLIC_HEADERS "${PROJECT_BINARY_DIR}/include/corti/version.h")

# TARGET sees the model headers as "DIR/NAME.h" and the public ones as <corti/NAME.h>, in
# the build tree and installed.
function(corti_kernel_includes target)
  corti_include_folders(${target} frame simd filterbanks transduction neural compression)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()

configure_file("${PROJECT_SOURCE_DIR}/cmake/version.h.in" "${PROJECT_BINARY_DIR}/include/corti/version.h" @ONLY)

# The shared libraries: the same objects as the static ones (each static library's sources
# are the objects of its object libraries, compiled once with the default visibility), the
# public API exported by name and nothing else (the version script), versioned with the
# release. Their RUNPATH is their own folder, so that libcorti_chain finds libcorti_kernels
# wherever the two are installed together.
function(corti_add_shared_library target static)
  get_target_property(sources ${static} SOURCES)
  get_target_property(folder ${static} SOURCE_DIR)
  list(TRANSFORM sources PREPEND "${folder}/" REGEX "^[^/$]")
  add_library(${target} SHARED ${sources})
  corti_kernel_includes(${target})
  # Compiled as the static library is, whatever it is given.
  target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:${static},COMPILE_DEFINITIONS>)
  target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:${static},COMPILE_OPTIONS>)
  target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${static},INCLUDE_DIRECTORIES>)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${static}
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    CXX_VISIBILITY_PRESET default
    INSTALL_RPATH "$ORIGIN"
    LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/corti.map")
  # The headers are C++17 (inline variables, nested namespaces): every user compiles them so.
  target_compile_features(${target} PUBLIC cxx_std_17)
  target_link_options(${target} PRIVATE "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/corti.map")
  if(NOT CORTI_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

function(corti_add_installed_libraries)
  corti_add_shared_library(corti_kernels_shared corti_kernels)
  target_link_libraries(corti_kernels_shared PRIVATE m $<TARGET_PROPERTY:corti_kernels,LINK_LIBRARIES>)
  corti_add_shared_library(corti_chain_shared corti_chain)
  target_link_libraries(corti_chain_shared PUBLIC corti_kernels_shared)
  # Its own hidden copy of what opens Highway's library: the kernels' is not exported.
  target_sources(corti_chain_shared PRIVATE ${CORTI_HWY_OBJECTS})
  target_link_libraries(corti_chain_shared PRIVATE ${CORTI_HWY_LINK})
  set_target_properties(corti_kernels_shared PROPERTIES EXPORT_NAME kernels)
  set_target_properties(corti_chain_shared PROPERTIES EXPORT_NAME chain)
  set_target_properties(corti_kernels PROPERTIES EXPORT_NAME kernels_static)
  set_target_properties(corti_chain PROPERTIES EXPORT_NAME chain_static)
  target_compile_features(corti_kernels PUBLIC cxx_std_17)
  target_compile_features(corti_chain PUBLIC cxx_std_17)

  install(TARGETS corti_kernels corti_chain corti_kernels_shared corti_chain_shared
          EXPORT corti-targets
          ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
          LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
  install(FILES ${CORTI_PUBLIC_HEADERS} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/corti")

  include(CMakePackageConfigHelpers)
  set(cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/corti")
  install(EXPORT corti-targets NAMESPACE corti:: DESTINATION "${cmake_dir}")
  configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/corti-config.cmake.in"
    "${PROJECT_BINARY_DIR}/cmake/corti-config.cmake" INSTALL_DESTINATION "${cmake_dir}")
  # 0.x releases may change the API from one minor version to the next.
  write_basic_package_version_file("${PROJECT_BINARY_DIR}/cmake/corti-config-version.cmake"
    COMPATIBILITY SameMinorVersion)
  install(FILES "${PROJECT_BINARY_DIR}/cmake/corti-config.cmake"
                "${PROJECT_BINARY_DIR}/cmake/corti-config-version.cmake"
          DESTINATION "${cmake_dir}")

  # The .pc file finds its prefix from where it lies, so that an install moved elsewhere
  # (a package's root, cmake --install --prefix) still describes itself.
  file(RELATIVE_PATH CORTI_PC_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" CORTI_PC_PREFIX "${CORTI_PC_PREFIX}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/corti.pc.in" "${PROJECT_BINARY_DIR}/corti.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/corti.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
         )
endfunction()
