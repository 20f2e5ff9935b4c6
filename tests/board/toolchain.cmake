# SPDX-License-Identifier: BSD-2-Clause
# A board vendor's toolchain file, the way an SDK ships one next to its
# compilers and its sysroot: the vendor's own compiler names, a sysroot,
# nothing of Debian's. tests/board/check.sh builds such an SDK out of
# Debian's cross compiler and builds pivra with it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc)

get_filename_component(VENDOR_SDK "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
set(CMAKE_SYSROOT ${VENDOR_SDK}/sysroot)
set(CMAKE_C_COMPILER ${VENDOR_SDK}/bin/ppc-vendor-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${VENDOR_SDK}/bin/ppc-vendor-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
