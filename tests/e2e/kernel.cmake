# SPDX-License-Identifier: BSD-2-Clause
# The static PowerPC program on PowerPC kernels (test_kernel.py), booted
# under qemu-system-ppc on a machine of each core family: a kernel for each
# core, built once by
# tests/kernel/build.sh as the fixture of that core's tests, and kept in
# build/kernel for the next run. The tests carry the label "kernel" only,
# which the powerpc-kernel test preset selects.
if(NOT PIVRA_STATIC OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(powerpc|ppc)$")
  return()
endif()

# Process 1 of the booted system: static and PowerPC, like the program.
add_executable(pivra_init ${CMAKE_CURRENT_SOURCE_DIR}/kernel/init.cpp)
target_link_libraries(pivra_init PRIVATE pivra_warnings)
target_link_options(pivra_init PRIVATE -static)

set(PIVRA_NATIVE_PROGRAM "${pivra_SOURCE_DIR}/build/native/pivra" CACHE FILEPATH
  "Native program that serves the static programs' tests")
set(PIVRA_KERNEL_DIR "${pivra_SOURCE_DIR}/build/kernel" CACHE PATH
  "Where tests/kernel/build.sh builds and keeps the PowerPC kernels")
# <kernel configuration>:<qemu -M machine>:<qemu -cpu model>:<network
# card, a PCI device of qemu's>:<serial ports, as the kernel names them>.
# One kernel for each of three core families: e500 (e500v2, with the FPU
# emulated, and e500mc, which need kernels of their own), a classic G4 (a
# 7457 of the 7450 family, on mac99 with a PCnet card) and a 44x (the
# 440EP of the bamboo board).
set(PIVRA_KERNELS
  e500v2:ppce500:e500v2_v30:virtio-net-pci:ttyS
  e500mc:ppce500:e500mc:virtio-net-pci:ttyS
  g4:mac99:7457:pcnet:ttyPZ
  440ep:bamboo:440epb:virtio-net-pci:ttyS
  CACHE STRING "PowerPC kernels of the kernel tests and the machine, core, card and console of each")

pivra_e2e_classes(kernel_classes test_kernel)
foreach(entry IN LISTS PIVRA_KERNELS)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 kernel)
  list(GET entry 1 machine)
  list(GET entry 2 cpu)
  list(GET entry 3 card)
  list(GET entry 4 console)
  add_test(NAME kernel.${kernel}.build
    COMMAND bash ${pivra_SOURCE_DIR}/tests/kernel/build.sh ${kernel} ${PIVRA_KERNEL_DIR})
  set_tests_properties(kernel.${kernel}.build PROPERTIES
    LABELS "kernel" TIMEOUT 3600 FIXTURES_SETUP kernel_${kernel})
  foreach(cls IN LISTS kernel_classes)
    pivra_e2e_test(kernel.${kernel}.${cls} test_kernel.${cls} LABELS kernel
      ENVIRONMENT "PIVRA=${PIVRA_NATIVE_PROGRAM}" "PIVRA_PPC=$<TARGET_FILE:pivra>"
      "PIVRA_INIT=$<TARGET_FILE:pivra_init>" "PIVRA_KERNEL=${PIVRA_KERNEL_DIR}/${kernel}/vmlinux"
      "PIVRA_MACHINE=${machine}" "PIVRA_CPU=${cpu}" "PIVRA_CARD=${card}" "PIVRA_CONSOLE=${console}")
    set_tests_properties(kernel.${kernel}.${cls} PROPERTIES FIXTURES_REQUIRED kernel_${kernel})
  endforeach()
endforeach()
