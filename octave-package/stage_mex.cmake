# cmake -DFILES="a.mex|b.mex" -DDEST=folder -P stage_mex.cmake
#
# Copies the MEX files of the build into the package with their run path removed: the build
# tree's path (padded with an empty entry, which the loader would take as the current
# folder) means nothing on a user's machine, and Octave has its own libraries loaded before
# any MEX file.
string(REPLACE "|" ";" FILES "${FILES}")
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  file(COPY "${file}" DESTINATION "${DEST}")
  file(RPATH_REMOVE FILE "${DEST}/${name}")
endforeach()
