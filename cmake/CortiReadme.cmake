# The README's table of plug-ins, made from doc/plugins/NAME.txt of the registered ones:
#
#   cmake --build build --target corti_readme   rewrites the table in README.md
#   the test readme_plugin_table                fails unless README.md holds that table
#
# Both run this script with -DPLUGINS=NAME,NAME,... (the plug-ins registered with
# corti_add_plugin, in their order) and, for the check, -DCHECK=ON. The table stands
# between the lines <!-- plugins --> and <!-- /plugins -->.
include("${CMAKE_CURRENT_LIST_DIR}/CortiDocs.cmake")
if(NOT PLUGINS)
  message(FATAL_ERROR "cmake/CortiReadme.cmake needs -DPLUGINS=NAME,...; "
                      "cmake --build build --target corti_readme runs it with the registered plug-ins")
endif()
string(REPLACE "," ";" plugins "${PLUGINS}")
set(readme "${CMAKE_CURRENT_LIST_DIR}/../README.md")
file(READ "${readme}" text)
set(open "<!-- plugins -->\n")
set(close "<!-- /plugins -->")
string(FIND "${text}" "${open}" start)
string(FIND "${text}" "${close}" end)
if(start EQUAL -1 OR end LESS start)
  message(FATAL_ERROR "README.md has no lines ${open} and ${close} around the table of plug-ins")
endif()
string(LENGTH "${open}" length)
math(EXPR start "${start} + ${length}")
math(EXPR length "${end} - ${start}")
string(SUBSTRING "${text}" ${start} ${length} current)
corti_plugin_table("${plugins}" table)
if(CHECK)
  if(NOT current STREQUAL table)
    message(FATAL_ERROR "README.md's table of plug-ins is not the one doc/plugins makes; "
                        "cmake --build build --target corti_readme rewrites it. It should be:\n${table}")
  endif()
  message(STATUS "README.md's table of plug-ins is the one doc/plugins makes")
else()
  string(SUBSTRING "${text}" 0 ${start} before)
  string(SUBSTRING "${text}" ${end} -1 after)
  file(WRITE "${readme}" "${before}${table}${after}")
endif()
