# Runs the probe on INPUT (through stdin) and compares its output with EXPECTED.
execute_process(COMMAND ${PROBE} event schema_entry - INPUT_FILE ${INPUT}
                OUTPUT_VARIABLE actual RESULT_VARIABLE status)
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "grammar_probe exited with ${status}")
endif()
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "unexpected output:\n${actual}\nexpected:\n${expected}")
endif()
