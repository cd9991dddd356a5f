# Compiles `#include <HEADER>` with a system-code target's include path.
# EXPECT is "builds" (a real-named header is found) or "missing" (the machine's
# or the device model's header must not be found).
file(WRITE ${PROBE} "#include <${HEADER}>\n")
set(flags -std=c++20 -fsyntax-only)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()
execute_process(COMMAND ${COMPILER} ${flags} ${PROBE}
  RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
if(EXPECT STREQUAL "builds")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "<${HEADER}> should build with the system code's include path:\n${errors}")
  endif()
else()
  if(result EQUAL 0)
    message(FATAL_ERROR "system code can include <${HEADER}>: the fence is open")
  endif()
  string(FIND "${errors}" "${HEADER}: No such file or directory" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "<${HEADER}> failed for another reason than not being found:\n${errors}")
  endif()
endif()
