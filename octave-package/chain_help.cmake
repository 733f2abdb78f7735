# cmake -DCORTI=PROGRAM -DIN=corti_chain.m -DOUT=FILE -P chain_help.cmake
#
# Writes OUT: IN with its line @CORTI_PRESET_LIST@ replaced by what `corti chain --model list`
# prints, each line a help line indented under "##   ".
execute_process(COMMAND "${CORTI}" chain --model list OUTPUT_VARIABLE list RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${CORTI} chain --model list failed: ${status}")
endif()
string(REGEX REPLACE "\n$" "" list "${list}")
string(REPLACE "\n" "\n##   " list "##   ${list}")
file(READ "${IN}" text)
string(FIND "${text}" "@CORTI_PRESET_LIST@" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${IN} has no @CORTI_PRESET_LIST@ line")
endif()
string(REPLACE "@CORTI_PRESET_LIST@" "${list}" text "${text}")
file(WRITE "${OUT}" "${text}")
