# SPDX-License-Identifier: BSD-2-Clause
# The static programs (PIVRA_STATIC builds).
#
# Both static builds: a name that only a private /etc/hosts knows, looked
# up by the static client. The i686 build: the board kit's init script
# starting, finding and stopping a server. The PowerPC build also runs the interoperation
# classes against the native and the static i686 programs, and the core
# table: its unit tests and one TCP series (-b 1k) against the native server
# under qemu-ppc -cpu <core> for each core with a classic FPU, one CTest
# entry per core so that they run side by side. qemu-ppc gets no sysroot:
# no -L, and QEMU_LD_PREFIX naming a directory Debian keeps absent.
if(NOT PIVRA_STATIC)
  return()
endif()

set(PIVRA_NATIVE_PROGRAM "${pivra_SOURCE_DIR}/build/native/pivra" CACHE FILEPATH
  "Native program that serves the static programs' tests")

# pivra_static_test(<name> <module>[.<class>[.<method>]] <label> <VAR=value>...)
function(pivra_static_test name what label)
  pivra_e2e_test(${name} ${what} LABELS e2e static ${label} ENVIRONMENT ${ARGN})
endfunction()

pivra_static_test(static.test_names test_names names
  "PIVRA=$<TARGET_FILE:pivra>" "PIVRA_EMULATOR=${PIVRA_EMULATOR}" "PIVRA_NATIVE=${PIVRA_NATIVE_PROGRAM}")

# The board kit's plain-text manual, which the build makes, as a board user
# greps it for a message; no program runs, so no namespace is needed.
add_test(NAME static.manual_text
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/docs/test_manual_text.py -v
    ${PROJECT_BINARY_DIR}/pivra.1.txt ${PROJECT_SOURCE_DIR})
set_tests_properties(static.manual_text PROPERTIES LABELS "static;board" TIMEOUT 60)

# The board kit's init script, run with the static program as a board
# would run it; only where that program runs without an emulator, since
# start-stop-daemon finds the server by its process name.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  pivra_static_test(static.test_board_kit test_board_kit board
    "PIVRA=$<TARGET_FILE:pivra>" "PIVRA_EMULATOR=" "PIVRA_INIT_SCRIPT=${PROJECT_SOURCE_DIR}/packaging/board/pivra.init")
endif()

if(NOT CMAKE_CROSSCOMPILING_EMULATOR MATCHES "qemu-ppc")
  return()
endif()

set(PIVRA_I686_STATIC_PROGRAM "${pivra_SOURCE_DIR}/build/i686-static/pivra" CACHE FILEPATH
  "Static 32-bit x86 program that the interoperation tests run")
set(PIVRA_CORES 603e 750 7400 7457 e300c3 e600 e500mc CACHE STRING
  "qemu-ppc -cpu models of the core table")
set(PIVRA_INTEROP_CORE e600 CACHE STRING "qemu-ppc -cpu model of the full interoperation tests")
set(no_sysroot env QEMU_LD_PREFIX=/nonexistent qemu-ppc)
list(JOIN no_sysroot " " no_sysroot_text)

pivra_e2e_classes(interop_classes test_interop)
foreach(cls IN LISTS interop_classes)
  pivra_static_test(static.test_interop.${cls} test_interop.${cls} interop
    "PIVRA=${PIVRA_NATIVE_PROGRAM}" "PIVRA_I686=${PIVRA_I686_STATIC_PROGRAM}"
    "PIVRA_PPC=$<TARGET_FILE:pivra>" "PIVRA_PPC_EMULATOR=${no_sysroot_text} -cpu ${PIVRA_INTEROP_CORE}")
endforeach()

foreach(core IN LISTS PIVRA_CORES)
  add_test(NAME core.${core}.unit COMMAND ${no_sysroot} -cpu ${core} $<TARGET_FILE:pivra_unit>)
  set_tests_properties(core.${core}.unit PROPERTIES LABELS "static;core" TIMEOUT 300)
  pivra_static_test(core.${core}.series test_interop.PowerPCClientTCP.test_native_server core
    "PIVRA=${PIVRA_NATIVE_PROGRAM}" "PIVRA_PPC=$<TARGET_FILE:pivra>"
    "PIVRA_PPC_EMULATOR=${no_sysroot_text} -cpu ${core}")
endforeach()
