# Cross build for the device: ARM64 Linux, with Debian's cross compiler
# (g++-aarch64-linux-gnu) and Debian's ARM64 libraries installed through
# multiarch (libmxml-dev:arm64, libgtest-dev:arm64 in /usr/lib/aarch64-linux-gnu).
# scripts/setup.sh arm64 installs all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries, headers and CMake packages come from the multiarch folders of
# the host's own root, never from the host architecture's folders: with
# CMAKE_LIBRARY_ARCHITECTURE set, CMake searches /usr/lib/aarch64-linux-gnu,
# and the host's /usr/lib/x86_64-linux-gnu is not on its path.
# Host programs (pkg-config, sh) are the host's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads the ARM64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Tests run under qemu user emulation. The emulated programs use Debian's
# multiarch ARM64 runtime: with QEMU_LD_PREFIX=/ qemu finds the loader of
# libc6:arm64 (/lib/ld-linux-aarch64.so.1), which then loads libraries from
# /usr/lib/aarch64-linux-gnu. Not the cross compiler's copy in
# /usr/aarch64-linux-gnu: threaded programs were seen to hang under the
# emulator with that one. Set in the environment rather than with -L, the
# choice also reaches every ARM64 program that a test starts itself, which
# the kernel hands to qemu through binfmt_misc (scripts/setup.sh arm64).
# qemu-aarch64-static is a static program: an ARM64 LD_PRELOAD in the
# environment reaches the emulated program's loader, never qemu itself.
find_program(KZ_QEMU_AARCH64 qemu-aarch64-static)
find_program(KZ_ENV env)
if(KZ_QEMU_AARCH64 AND KZ_ENV)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KZ_ENV} QEMU_LD_PREFIX=/ ${KZ_QEMU_AARCH64})
endif()
