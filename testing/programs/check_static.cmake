# Checks that a program of a static build can go on the device as it is:
# no program interpreter, no shared library needed, and stripped at most
# MAX_SIZE bytes. Prints the stripped size.
#
#   cmake -DPROGRAM=... -DSTRIP=... -DREADELF=... -DMAX_SIZE=... -DWORK=... -P check_static.cmake
cmake_minimum_required(VERSION 3.25)

get_filename_component(name "${PROGRAM}" NAME)
set(stripped "${WORK}/${name}.stripped")
execute_process(COMMAND "${STRIP}" -o "${stripped}" "${PROGRAM}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${STRIP} failed on ${PROGRAM}")
endif()

set(failures "")
execute_process(COMMAND "${READELF}" --wide --program-headers --dynamic "${stripped}"
                OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  string(APPEND failures "${READELF} failed\n")
endif()
if(headers MATCHES "INTERP")
  string(APPEND failures "it names a program interpreter\n")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${headers}")
if(needed)
  string(APPEND failures "it needs shared libraries: ${needed}\n")
endif()

file(SIZE "${stripped}" size)
message("${name}: ${size} bytes stripped (at most ${MAX_SIZE})")
if(size GREATER MAX_SIZE)
  string(APPEND failures "stripped it is ${size} bytes, more than ${MAX_SIZE}\n")
endif()

if(failures)
  message(FATAL_ERROR "${PROGRAM}:\n${failures}")
endif()
