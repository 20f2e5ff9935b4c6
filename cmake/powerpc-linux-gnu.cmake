# SPDX-License-Identifier: BSD-2-Clause
# 32-bit big-endian PowerPC, with Debian's cross compiler; runs here under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/powerpc-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The static build needs no sysroot, and its tests run without one to show it
# (QEMU_LD_PREFIX names a directory that Debian keeps absent).
if(PIVRA_STATIC)
  set(CMAKE_CROSSCOMPILING_EMULATOR env QEMU_LD_PREFIX=/nonexistent qemu-ppc)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc -L /usr/powerpc-linux-gnu)
endif()
