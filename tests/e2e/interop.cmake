# SPDX-License-Identifier: BSD-2-Clause
# Interoperation across byte orders: the PowerPC program (big-endian, under
# qemu-user) against the 32-bit x86 and the native programs, and the 32-bit
# x86 program against the native one. Registered in
# the plain native build only, which runs the other builds' programs from
# their own build directories; scripts/test.sh builds every target before
# it runs any test.
if(NOT CMAKE_CROSSCOMPILING AND NOT PIVRA_SANITIZE)
  set(PIVRA_I686_PROGRAM "${pivra_SOURCE_DIR}/build/i686/pivra" CACHE FILEPATH
    "32-bit x86 program that the interoperation tests run")
  set(PIVRA_PPC_PROGRAM "${pivra_SOURCE_DIR}/build/powerpc/pivra" CACHE FILEPATH
    "PowerPC program that the interoperation tests run")
  set(PIVRA_PPC_EMULATOR "qemu-ppc -L /usr/powerpc-linux-gnu" CACHE STRING
    "Command that runs the PowerPC program here")
  pivra_e2e_classes(interop_classes test_interop)
  pivra_py_test(test_interop interop ${interop_classes})
  foreach(cls IN LISTS interop_classes)
    set_property(TEST test_interop.${cls} APPEND PROPERTY ENVIRONMENT
      "PIVRA_I686=${PIVRA_I686_PROGRAM}"
      "PIVRA_PPC=${PIVRA_PPC_PROGRAM}"
      "PIVRA_PPC_EMULATOR=${PIVRA_PPC_EMULATOR}")
  endforeach()
endif()
