# Run once a whole-job program is built (cmake -DPROGRAM=... -DTARGET=... -DOUTPUT=... -P):
# writes OUTPUT, a CTest script that sets <TARGET>_REAL_CLOCK to the tests of the program
# declared to need no faked clock (its --list-clocks output, tests/slot.hpp) and
# <TARGET>_EVERY_TEST_REAL_CLOCK to whether that is all of them.
execute_process(COMMAND "${PROGRAM}" --list-clocks
  OUTPUT_VARIABLE _listing RESULT_VARIABLE _status TIMEOUT 60)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --list-clocks failed (${_status}):\n${_listing}")
endif()
string(REPLACE "\n" ";" _lines "${_listing}")
set(_real "")
set(_every TRUE)
set(_any FALSE)
foreach(_line IN LISTS _lines)
  if(_line STREQUAL "")
    continue()
  endif()
  if(NOT _line MATCHES "^([^ ]+) (real|libfaketime|undeclared)$")
    message(FATAL_ERROR "${PROGRAM} --list-clocks: a line not understood: ${_line}")
  endif()
  set(_any TRUE)
  if(CMAKE_MATCH_2 STREQUAL "real")
    list(APPEND _real "${CMAKE_MATCH_1}")
  else()
    set(_every FALSE)
  endif()
endforeach()
if(NOT _any)
  set(_every FALSE)
endif()
file(WRITE "${OUTPUT}"
  "set(${TARGET}_REAL_CLOCK \"${_real}\")\n"
  "set(${TARGET}_EVERY_TEST_REAL_CLOCK ${_every})\n")
