# The coverage build (the coverage preset, build-coverage/, run by
# scripts/coverage.sh): clang's source-based coverage of the shipped code,
# to show which of its lines and branches the test suite reaches.
#
# What is counted is what links kz_hardening: the programs and the
# libraries they are made of (cmake/hardening.cmake). Those libraries link
# it publicly, so the tests and sample generators built on them are
# compiled alike and count as well; the report keeps the shipped files
# only. The simulated device (libkzsim.so, preloaded into the daemon) links
# none of it and is not counted: a preloaded library with counters of its
# own would bring a second copy of the profile runtime into the program.
#
# Each process that holds counted code writes its counts as it exits, to
# the file LLVM_PROFILE_FILE names (scripts/coverage.sh: one per process,
# %p, in a folder every user may write to), or else to
# build-coverage/profiles/<pid>.profraw. testing/profile_writer.cpp, linked
# into each such program and test binary, writes them in place of the
# runtime's own writer, which would print on standard error when it cannot
# write (a test run as another user, under a file size limit).
add_library(kz_coverage INTERFACE)
if(KZ_COVERAGE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KZ_COVERAGE needs clang (the coverage preset sets it)")
  endif()
  if(KZ_SANITIZE OR KZ_FUZZ OR KZ_STATIC)
    message(FATAL_ERROR "KZ_COVERAGE needs KZ_SANITIZE, KZ_FUZZ and KZ_STATIC off")
  endif()
  target_compile_options(kz_coverage INTERFACE
    -fprofile-instr-generate=${PROJECT_BINARY_DIR}/profiles/%p.profraw -fcoverage-mapping)
  target_link_options(kz_coverage INTERFACE -fprofile-instr-generate)
  target_sources(kz_coverage INTERFACE
    $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${PROJECT_SOURCE_DIR}/testing/profile_writer.cpp>)
  target_link_libraries(kz_hardening INTERFACE kz_coverage)
  # The checks of the programs' hardening read GNU objdump's disassembly
  # (testing/programs/check_hardening.cmake); with clang, CMake would have
  # found llvm-objdump, which takes other options.
  find_program(KZ_GNU_OBJDUMP objdump REQUIRED)
  set(CMAKE_OBJDUMP ${KZ_GNU_OBJDUMP})
endif()
