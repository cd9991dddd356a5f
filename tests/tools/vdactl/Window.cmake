# vdactl in a real window on a virtual display: it must open, show the panel and write the
# window's pixels to a PNG. A second try covers a virtual display that failed to start. The run
# lasts two seconds, or until the screenshot is written on a slower (loaded) machine.
file(REMOVE_RECURSE ${FOLDER})
file(MAKE_DIRECTORY ${FOLDER})
foreach(attempt 1 2)
  execute_process(COMMAND ${XVFB_RUN} -a ${VDACTL} --seconds 2 --state-dir ${FOLDER}/state
                          --screenshot ${FOLDER}/window.png
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0 AND EXISTS ${FOLDER}/window.png)
    break()
  endif()
endforeach()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "vdactl under xvfb-run ended with ${result}:\n${output}")
endif()
if(NOT EXISTS ${FOLDER}/window.png)
  message(FATAL_ERROR "vdactl wrote no screenshot of its window:\n${output}")
endif()
file(SIZE ${FOLDER}/window.png size)
if(size LESS 10000)
  message(FATAL_ERROR "the window's screenshot is missing or empty (${size} bytes):\n${output}")
endif()
