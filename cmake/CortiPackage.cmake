# The Debian package: `cpack -G DEB` in the build folder makes corti_VERSION_ARCH.deb of
# everything `cmake --install` puts in place, under /usr, its dependencies found by
# dpkg-shlibdeps from the libraries that the installed programs, libraries and MEX files
# link.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corti)
set(CPACK_PACKAGE_VENDOR "the corti developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "auditory-periphery model stages as host plug-ins")
set(CPACK_PACKAGE_DESCRIPTION
  "Filterbanks, hair cells, adaptation, refractoriness and compression, each a plug-in that
a MATLAB-style host calls with double matrices. With the stand-in host and the corti
command, the plug-ins as Octave MEX files, and the kernels and the streaming chain as C++
libraries with their headers, CMake package and pkg-config file.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the corti developers")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own libraries are found where the package puts them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_INSTALL_LIBDIR}")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
# Highway, cairo and matio are opened when first used (simd/library.h), not linked, so
# dpkg-shlibdeps does not see them: the packages that hold them, as dpkg names them.
set(corti_opened_packages)
foreach(library IN LISTS CORTI_OPENED_LIBRARIES)
  file(REAL_PATH "${library}" file)
  execute_process(COMMAND dpkg-query -S "${file}" OUTPUT_VARIABLE owner RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT owner MATCHES "^([^:, ]+)")
    message(WARNING "corti: no Debian package holds ${file}; the package will not depend on it")
  else()
    list(APPEND corti_opened_packages "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(JOIN corti_opened_packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
include(CPack)
