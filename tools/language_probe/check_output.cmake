# Runs the probe with the arguments of ARGS_FILE and compares its output with
# EXPECTED.
file(STRINGS ${ARGS_FILE} args)
list(TRANSFORM args REPLACE "@DIR@" ${DIR})
execute_process(COMMAND ${PROBE} ${args} OUTPUT_VARIABLE actual RESULT_VARIABLE status)
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "language_probe exited with ${status}")
endif()
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "unexpected output:\n${actual}\nexpected:\n${expected}")
endif()
