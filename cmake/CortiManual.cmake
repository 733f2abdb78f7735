# What the user reads beside the programs: the man page corti(1), made by help2man from
# the command's own --help and --version and each command's --help, so that it says what
# the command says; the
# documentation files under share/doc/corti; and the documentation site (target docs),
# Sphinx with numpydoc, MyST and sphinx-gallery, which runs the tutorials on this build's
# Python package and embeds their figures.

function(corti_add_man_page)
  find_program(CORTI_HELP2MAN help2man)
  find_program(CORTI_GZIP gzip)
  if(NOT CORTI_HELP2MAN OR NOT CORTI_GZIP)
    message(STATUS "corti: no man page: help2man (Debian: help2man) or gzip not found")
    return()
  endif()
  set(man "${PROJECT_BINARY_DIR}/man/corti.1")
  add_custom_command(
    OUTPUT "${man}" "${man}.gz"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/man"
    COMMAND "${CMAKE_COMMAND}" "-DCORTI=$<TARGET_FILE:corti>" "-DIN=${PROJECT_SOURCE_DIR}/doc/corti.h2m"
            "-DOUT=${PROJECT_BINARY_DIR}/man/corti.h2m" -P "${PROJECT_SOURCE_DIR}/cmake/CortiManSections.cmake"
    COMMAND "${CORTI_HELP2MAN}" --no-info --section 1 --source "corti ${PROJECT_VERSION}"
            --name "auditory-periphery model stages: chain, batch, call, validate"
            --include "${PROJECT_BINARY_DIR}/man/corti.h2m" --output "${man}" "$<TARGET_FILE:corti>"
    COMMAND "${CORTI_GZIP}" -9nf -k "${man}"
    DEPENDS corti "${PROJECT_SOURCE_DIR}/doc/corti.h2m" "${PROJECT_SOURCE_DIR}/cmake/CortiManSections.cmake"
    COMMENT "corti.1 from corti --help")
  add_custom_target(corti_man ALL DEPENDS "${man}.gz")
  install(FILES "${man}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endfunction()

function(corti_install_doc_files)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
                "${PROJECT_SOURCE_DIR}/docs/models.md" "${PROJECT_BINARY_DIR}/doc/plugins.md"
          DESTINATION "${CMAKE_INSTALL_DOCDIR}")
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/validation" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
  # The site, when `--target docs` has made it.
  install(DIRECTORY "${PROJECT_BINARY_DIR}/docs/html" DESTINATION "${CMAKE_INSTALL_DOCDIR}" OPTIONAL
          PATTERN ".buildinfo" EXCLUDE)
endfunction()

# The site into build/docs/html (cmake/CortiSiteBuild.cmake).
function(corti_add_docs_site)
  set(CORTI_DOCS_FOUND OFF PARENT_SCOPE)
  if(NOT CORTI_PYTHON_FOUND)
    message(STATUS "corti: no docs target: it runs the tutorials on the Python package, which this build does not make")
    return()
  endif()
  execute_process(
    COMMAND "${CORTI_PYTHON_EXECUTABLE}" -c "import sphinx, numpydoc, myst_parser, sphinx_gallery, matplotlib"
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE why)
  if(NOT status EQUAL 0)
    string(STRIP "${why}" why)
    string(REGEX REPLACE ".*\n" "" why "${why}")
    message(STATUS "corti: no docs target (${why}): it needs python3-sphinx, python3-numpydoc, "
                   "python3-myst-parser, python3-sphinx-gallery and python3-matplotlib (scripts/install-deps)")
    return()
  endif()
  set(arguments "-DSOURCE=${PROJECT_SOURCE_DIR}" "-DBINARY=${PROJECT_BINARY_DIR}"
      "-DPYTHON=${CORTI_PYTHON_EXECUTABLE}" "-DPYTHONPATH=${CORTI_PYTHON_DIR}" "-DVERSION=${PROJECT_VERSION}")
  set(script "${PROJECT_SOURCE_DIR}/cmake/CortiSiteBuild.cmake")
  add_custom_target(docs COMMAND "${CMAKE_COMMAND}" ${arguments} "-DOUT=${PROJECT_BINARY_DIR}/docs" -P "${script}"
                    DEPENDS corti_python corti_python_sources VERBATIM)
  # The same build for the test of the site, into a folder of its own: the command's
  # arguments but OUT, and the script.
  set(CORTI_DOCS_ARGUMENTS "${arguments}" PARENT_SCOPE)
  set(CORTI_DOCS_SCRIPT "${script}" PARENT_SCOPE)
  message(STATUS "corti: the documentation site: cmake --build ${PROJECT_BINARY_DIR} --target docs")
  set(CORTI_DOCS_FOUND ON PARENT_SCOPE)
endfunction()
