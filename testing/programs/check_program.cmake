# Runs one program as a user does and checks what it did, byte for byte.
#
#   cmake [-D...] -P check_program.cmake -- COMMAND [ARG...]
#
# COMMAND may begin with an emulator. Settings:
#   STATUS        expected exit status (default 0)
#   STDOUT        file holding the exact expected standard output (default: none)
#   STDERR        file holding the exact expected standard error (default: none)
#   OUTPUT        a file the program writes, whose bytes must equal
#   OUTPUT_SLICE  FILE:OFFSET:LENGTH, that many bytes of FILE from OFFSET
#   SKIP_IF_EXISTS  a path whose presence makes the check meaningless here:
#                 prints "skipped: ..." and checks nothing (the test's
#                 SKIP_REGULAR_EXPRESSION turns that into a skip)
cmake_minimum_required(VERSION 3.25)

set(command)
set(seen_separator FALSE)
foreach(i RANGE 1 ${CMAKE_ARGC})
  if(i EQUAL CMAKE_ARGC)
    break()
  endif()
  if(seen_separator)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(seen_separator TRUE)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "check_program.cmake: no command after --")
endif()

if(DEFINED SKIP_IF_EXISTS AND EXISTS "${SKIP_IF_EXISTS}")
  message("skipped: ${SKIP_IF_EXISTS} exists here")
  return()
endif()

if(NOT DEFINED STATUS)
  set(STATUS 0)
endif()
if(DEFINED OUTPUT)
  file(REMOVE "${OUTPUT}")
endif()

execute_process(COMMAND ${command}
                INPUT_FILE /dev/null
                OUTPUT_VARIABLE out
                ERROR_VARIABLE err
                RESULT_VARIABLE status)

set(failures "")
if(NOT status STREQUAL STATUS)
  string(APPEND failures "exit status: want ${STATUS}, got ${status}\n")
endif()

# Expected texts are compared with every byte, line feeds and blanks included.
foreach(stream STDOUT STDERR)
  if(stream STREQUAL "STDOUT")
    set(got "${out}")
  else()
    set(got "${err}")
  endif()
  set(want "")
  if(DEFINED ${stream})
    file(READ "${${stream}}" want)
  endif()
  if(NOT got STREQUAL want)
    string(APPEND failures "${stream}:\n--- want\n${want}\n--- got\n${got}\n---\n")
  endif()
endforeach()

if(DEFINED OUTPUT)
  string(REPLACE ":" ";" slice "${OUTPUT_SLICE}")
  list(GET slice 0 slice_file)
  list(GET slice 1 slice_offset)
  list(GET slice 2 slice_length)
  file(READ "${slice_file}" want OFFSET ${slice_offset} LIMIT ${slice_length} HEX)
  if(NOT EXISTS "${OUTPUT}")
    string(APPEND failures "${OUTPUT} was not written\n")
  else()
    file(READ "${OUTPUT}" got HEX)
    string(LENGTH "${want}" want_length)
    string(LENGTH "${got}" got_length)
    if(NOT got STREQUAL want)
      math(EXPR want_length "${want_length} / 2")
      math(EXPR got_length "${got_length} / 2")
      string(APPEND failures
             "${OUTPUT}: want the ${want_length} bytes of ${OUTPUT_SLICE}, got ${got_length} other bytes\n")
    endif()
  endif()
endif()

if(failures)
  string(REPLACE ";" " " shown "${command}")
  message(FATAL_ERROR "${shown}\n${failures}")
endif()
