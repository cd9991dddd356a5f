# vdactl in a real window on a virtual display: it must open, show the panel and write the
# window's pixels to a PNG.
file(REMOVE_RECURSE ${FOLDER})
file(MAKE_DIRECTORY ${FOLDER})
execute_process(COMMAND ${XVFB_RUN} -a ${VDACTL} --seconds 2 --state-dir ${FOLDER}/state
                        --screenshot ${FOLDER}/window.png
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "vdactl under xvfb-run ended with ${result}")
endif()
file(SIZE ${FOLDER}/window.png size)
if(size LESS 10000)
  message(FATAL_ERROR "the window's screenshot is missing or empty (${size} bytes)")
endif()
