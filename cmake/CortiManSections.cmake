# cmake -DCORTI=EXE -DIN=doc/corti.h2m -DOUT=FILE -P CortiManSections.cmake: the man page's
# sections beyond the command's --help, for help2man --include: those of IN, then each
# command's own --help as it prints it (CORTI COMMAND), so the page says what the help
# says and nothing is written twice.
file(READ "${IN}" text)
foreach(command chain batch call validate)
  execute_process(COMMAND "${CORTI}" ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "corti ${command} --help failed (${status})")
  endif()
  # Preformatted roff: backslashes as \e, and no line taken as a request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(TOUPPER "${command}" name)
  string(APPEND text "\n[CORTI ${name}]\n.nf\n${help}.fi\n")
endforeach()
file(WRITE "${OUT}" "${text}")
