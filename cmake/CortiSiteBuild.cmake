# cmake -DSOURCE=TREE -DBINARY=BUILD -DOUT=DIR -DPYTHON=EXE -DPYTHONPATH=DIR -DVERSION=V
#       -P CortiSiteBuild.cmake
# Builds the documentation site into DIR/html: the sources laid out in DIR/src as in the
# tree (docs/, README.md, include/) with the table of plug-ins the build made, since the
# gallery writes its pages and figures beside the sources; then Sphinx, every warning an
# error, the tutorials run on the build's Python package. The docs target and the test of
# the site both run this, each into its own DIR.
foreach(name SOURCE BINARY OUT PYTHON PYTHONPATH VERSION)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "CortiSiteBuild.cmake: -D${name}=... is needed")
  endif()
endforeach()
set(stage "${OUT}/src")
file(REMOVE_RECURSE "${stage}" "${OUT}/html")
file(COPY "${SOURCE}/docs" "${SOURCE}/include" "${SOURCE}/README.md" DESTINATION "${stage}")
file(COPY "${BINARY}/doc/plugins.md" DESTINATION "${stage}/docs/_generated")
set(ENV{PYTHONPATH} "${PYTHONPATH}")
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
set(ENV{CORTI_VERSION} "${VERSION}")
set(ENV{MPLBACKEND} Agg)
execute_process(
  COMMAND "${PYTHON}" -m sphinx -b html -q -W --keep-going -j 1 -d "${OUT}/doctrees" "${stage}/docs" "${OUT}/html"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "corti: the documentation site did not build (sphinx: ${status}); the warnings above say why")
endif()
message(STATUS "corti: the documentation site is ${OUT}/html/index.html")
