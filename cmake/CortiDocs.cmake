# What each plug-in says to its users comes from one file, doc/plugins/NAME.txt (see the
# README there): its usage line, a summary, a category, the help text and Octave test
# blocks. This file reads them. The plug-ins themselves, and their order in every list
# made from them (the table of plug-ins, the package's INDEX), are those registered with
# corti_add_plugin, in the order of registration.

set(CORTI_DOC_DIR "${CMAKE_CURRENT_LIST_DIR}/../doc/plugins")
get_filename_component(CORTI_DOC_DIR "${CORTI_DOC_DIR}" ABSOLUTE)

# Reads doc/plugins/NAME.txt into PREFIX_usage, PREFIX_summary, PREFIX_category,
# PREFIX_help (the text between the header lines and the first test block) and
# PREFIX_blocks (the test blocks, as written). Every value is one string, semicolons and
# all.
function(corti_read_plugin_doc name prefix)
  set(file "${CORTI_DOC_DIR}/${name}.txt")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "corti: no ${file}: every plug-in is described there")
  endif()
  file(READ "${file}" text)
  foreach(field usage summary category)
    if(NOT text MATCHES "(^|\n)${field}: ([^\n]+)\n")
      message(FATAL_ERROR "corti: ${file} has no line '${field}: ...'")
    endif()
    set(${prefix}_${field} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  endforeach()
  # The help text starts after the header's last line.
  string(REGEX MATCH "\ncategory: [^\n]*\n" header_end "${text}")
  string(FIND "${text}" "${header_end}" at)
  string(LENGTH "${header_end}" length)
  math(EXPR at "${at} + ${length}")
  string(SUBSTRING "${text}" ${at} -1 rest)
  string(FIND "${rest}" "\n%!" blocks_at)
  if(blocks_at EQUAL -1)
    message(FATAL_ERROR "corti: ${file} has no Octave test blocks (%!demo, %!test)")
  endif()
  string(SUBSTRING "${rest}" 0 ${blocks_at} help)
  math(EXPR blocks_at "${blocks_at} + 1")
  string(SUBSTRING "${rest}" ${blocks_at} -1 blocks)
  string(STRIP "${help}" help)
  set(${prefix}_help "${help}" PARENT_SCOPE)
  set(${prefix}_blocks "${blocks}" PARENT_SCOPE)
endfunction()

# The text as a C string literal.
function(corti_c_string text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# Writes FILE with CONTENT unless it already holds exactly that, so that nothing that
# depends on it is rebuilt for nothing.
function(corti_write_if_changed file content)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${content}")
endfunction()

# frame/usage.h in FOLDER: corti::usage::NAME, the usage line that ends every refusal of the
# plug-in NAME, for each of the PLUGINS.
function(corti_write_usage_header folder plugins)
  string(CONCAT content "// Made by the build from doc/plugins/NAME.txt: do not edit.\n"
                        "// The usage line that ends every refusal of each plug-in.\n#pragma once\n\n"
                        "namespace corti::usage {\n")
  foreach(name IN LISTS plugins)
    corti_read_plugin_doc(${name} doc)
    corti_c_string("${doc_usage}" literal)
    string(APPEND content "inline constexpr const char* ${name} = ${literal};\n")
  endforeach()
  string(APPEND content "}  // namespace corti::usage\n")
  corti_write_if_changed("${folder}/frame/usage.h" "${content}")
endfunction()

# NAME.m for Octave: the help text as the file's first comment block, then the test
# blocks, beside NAME.mex in the same folder (Octave shows the help of a MEX file from the
# M-file of its name beside it, and test and demo read the blocks from there).
function(corti_write_octave_help name folder)
  corti_read_plugin_doc(${name} doc)
  string(CONCAT text "Usage: ${doc_usage}\n\n${doc_summary}\n\n${doc_help}\n\n"
                     "See also: corti_chain. Every function: pkg describe -verbose corti.")
  string(REPLACE "\n" "\n## " text "${text}")
  string(REGEX REPLACE "## \n" "##\n" text "${text}")
  string(CONCAT content "## ${text}\n\n## Made from doc/plugins/${name}.txt of corti: the help above, the demo and the\n"
                        "## tests below, all run through ${name}.mex.\n\n${doc_blocks}")
  corti_write_if_changed("${folder}/${name}.m" "${content}")
endfunction()

# The table of the PLUGINS, in Markdown (doc/plugins.md of the build).
function(corti_plugin_table plugins out)
  set(table "| Plug-in | Call | What it gives |\n|---|---|---|\n")
  foreach(name IN LISTS plugins)
    corti_read_plugin_doc(${name} doc)
    # The call forms alone, without what follows a "with".
    string(REGEX REPLACE " with .*$" "" call "${doc_usage}")
    string(REPLACE " or " "` or `" call "${call}")
    string(APPEND table "| `${name}` | `${call}` | ${doc_summary} |\n")
  endforeach()
  set(${out} "${table}" PARENT_SCOPE)
endfunction()
