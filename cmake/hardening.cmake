# Hardening of the programs that are shipped, as a distribution builds its
# own system programs: kz-touchd runs as root at every boot and reads files
# and a block device, patchsel runs from boot scripts.
#
#   _FORTIFY_SOURCE=3    checked string and memory calls, with sizes known
#                        at run time too (GCC 12 with glibc 2.34 or later);
#                        it needs the optimiser, so Debug builds go without
#   -fstack-protector-strong, -fstack-clash-protection
#   -fcf-protection      x86-64: IBT landing pads and shadow stack marks
#   -mbranch-protection=standard
#                        ARM64: BTI landing pads, return addresses signed (PAC)
#   -z relro -z now      relocations read-only after start, bound at once
#   PIE                  position-independent programs; static-pie in a
#                        static build
#
# kz_hardening carries the compiler and linker flags: the programs and the
# libraries they are made of link it, publicly, so that the tests built on
# those libraries are compiled alike. The sanitizer and fuzz builds keep
# their own flags and get none of this.
add_library(kz_hardening INTERFACE)
set(KZ_HARDENED OFF)
if(NOT KZ_SANITIZE AND NOT KZ_FUZZ)
  set(KZ_HARDENED ON)
  target_compile_definitions(kz_hardening INTERFACE
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=3>)
  target_compile_options(kz_hardening INTERFACE
    -fstack-protector-strong -fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    target_compile_options(kz_hardening INTERFACE -fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    target_compile_options(kz_hardening INTERFACE -mbranch-protection=standard)
  endif()
  target_link_options(kz_hardening INTERFACE LINKER:-z,relro LINKER:-z,now)

  if(KZ_STATIC)
    # -static-pie, not -static: every object position-independent, and the
    # program relocates itself at start. CMake is not asked for PIE here:
    # it would add -pie after -static-pie, which makes a dynamic program.
    add_compile_options(-fPIE)
    string(APPEND CMAKE_EXE_LINKER_FLAGS " -static-pie")
  else()
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES C CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  endif()
elseif(KZ_STATIC)
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")
endif()
