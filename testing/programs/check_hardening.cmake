# Checks from its ELF that a shipped program was built hardened, and prints
# what it found. Fails on the first build that lost any of:
#   PIE          ELF type DYN, and PIE in the dynamic FLAGS_1
#   BIND_NOW     BIND_NOW in FLAGS, or NOW in FLAGS_1
#   RELRO        a GNU_RELRO segment
#   stack protector  __stack_chk_fail (or __stack_chk_guard) referred to,
#                and called from the program's own code
#   fortified calls  __*_chk functions referred to, and called from the
#                program's own code
#   CET / BTI    x86-64: the IBT and SHSTK feature note, ARM64: the BTI and
#                PAC one; where the note is missing, the program's own code
#                must still begin with the landing pad (endbr64; paciasp or
#                bti on ARM64). The linker leaves the note out as soon as
#                one input lacks it, and the C library's start files (crt1.o,
#                crti.o, crtn.o) and static archive of Debian 12 carry none:
#                the code is protected, the program as a whole cannot say so.
#
# "The program's own code" is main and the C++ functions: the C library and
# Mini-XML, which are linked into a static program, are C, and come with
# their own stack protector and fortified calls, which prove nothing about
# ours.
#
#   cmake -DPROGRAM=... -DREADELF=... -DOBJDUMP=... -DARCH=x86_64|aarch64
#         -DSTATIC=ON|OFF -P check_hardening.cmake
cmake_minimum_required(VERSION 3.25)

get_filename_component(name "${PROGRAM}" NAME)
set(failures "")
set(found "")

function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}): ${errors}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

run(header "${READELF}" --wide --file-header "${PROGRAM}")
run(segments "${READELF}" --wide --program-headers "${PROGRAM}")
run(dynamic "${READELF}" --wide --dynamic "${PROGRAM}")
run(notes "${READELF}" --wide --notes "${PROGRAM}")
# Static programs have no dynamic symbols: the symbol table names what
# they contain. Dynamic ones import what the C library fortifies.
if(STATIC)
  run(symbols "${READELF}" --wide --syms "${PROGRAM}")
else()
  run(symbols "${READELF}" --wide --dyn-syms "${PROGRAM}")
endif()

# PIE, BIND_NOW, RELRO.
string(REGEX MATCH "Type:[ ]+([A-Z]+)" type "${header}")
string(REGEX MATCH "\\(FLAGS_1\\)[^\n]*" flags_1 "${dynamic}")
string(REGEX MATCH "\\(FLAGS\\)[^\n]*" flags "${dynamic}")
if(type MATCHES "DYN" AND flags_1 MATCHES " PIE")
  string(APPEND found "PIE (DYN, FLAGS_1 PIE); ")
else()
  string(APPEND failures "not position-independent: ${type}, ${flags_1}\n")
endif()
if(flags MATCHES "BIND_NOW" OR flags_1 MATCHES " NOW")
  string(APPEND found "BIND_NOW; ")
else()
  string(APPEND failures "no immediate binding (BIND_NOW, FLAGS_1 NOW)\n")
endif()
if(segments MATCHES "GNU_RELRO")
  string(APPEND found "GNU_RELRO; ")
else()
  string(APPEND failures "no GNU_RELRO segment\n")
endif()

# Symbols referred to.
if(symbols MATCHES " (__stack_chk_fail|__stack_chk_guard)(@[^\n]*)?\n")
  string(APPEND found "${CMAKE_MATCH_1}; ")
else()
  string(APPEND failures "no stack protector symbol (__stack_chk_fail, __stack_chk_guard)\n")
endif()
string(REGEX MATCHALL " __[a-z0-9_]+_chk(@[^\n]*)?\n" checked "${symbols}")
list(LENGTH checked checked_count)
if(checked_count GREATER 0)
  string(APPEND found "${checked_count} __*_chk symbols; ")
else()
  string(APPEND failures "no fortified C library function (__*_chk)\n")
endif()

# Calls from the program's own code: each function's header line, and the
# calls and jumps to a checking function, in program order.
run(calls "${OBJDUMP}" --disassemble --no-show-raw-insn "${PROGRAM}"
    COMMAND grep -E "^[0-9a-f]+ <|\t(call|jmp|bl|b)[ \t]+[0-9a-f]+ <__[a-z0-9_]*chk[a-z_]*(@plt)?>")
string(REPLACE "\n" ";" lines "${calls}")
set(own FALSE)
set(own_protected 0)
set(own_fortified 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ <([^>]+)>:$")
    if(CMAKE_MATCH_1 MATCHES "^(main|_Z.*)$")
      set(own TRUE)
    else()
      set(own FALSE)
    endif()
  elseif(own AND line MATCHES "<__stack_chk_fail(@plt)?>")
    math(EXPR own_protected "${own_protected} + 1")
  elseif(own AND line MATCHES "<__[a-z0-9_]+_chk(@plt)?>")
    math(EXPR own_fortified "${own_fortified} + 1")
  endif()
endforeach()
if(own_protected GREATER 0)
  string(APPEND found "own code calls __stack_chk_fail ${own_protected} times; ")
else()
  string(APPEND failures "none of the program's own functions has a stack protector\n")
endif()
if(own_fortified GREATER 0)
  string(APPEND found "own code calls __*_chk ${own_fortified} times; ")
else()
  string(APPEND failures "none of the program's own functions calls a fortified function\n")
endif()

# CET / BTI.
if(ARCH STREQUAL "x86_64")
  set(feature_note "x86 feature: IBT, SHSTK")
  set(landing_pad "^(endbr64)$")
elseif(ARCH STREQUAL "aarch64")
  set(feature_note "AArch64 feature: BTI, PAC")
  set(landing_pad "^(paciasp|bti.*)$")
else()
  message(FATAL_ERROR "check_hardening.cmake: no CET or BTI check for ARCH '${ARCH}'")
endif()
if(notes MATCHES "${feature_note}")
  string(APPEND found "note: ${feature_note}; ")
else()
  run(main_code "${OBJDUMP}" --disassemble=main --no-show-raw-insn "${PROGRAM}")
  string(REGEX MATCH "<main>:\n[ ]*[0-9a-f]+:[ \t]+([^\n]*)" first "${main_code}")
  string(STRIP "${CMAKE_MATCH_1}" first)
  if(first MATCHES "${landing_pad}")
    string(APPEND found "no '${feature_note}' note (the C library's start files have none), main begins with ${first}; ")
  else()
    string(APPEND failures "neither the '${feature_note}' note nor a landing pad at main (it begins with '${first}')\n")
  endif()
endif()

message("${name}: ${found}")
if(failures)
  message(FATAL_ERROR "${PROGRAM}:\n${failures}")
endif()
