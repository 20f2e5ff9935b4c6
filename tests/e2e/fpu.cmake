# SPDX-License-Identifier: BSD-2-Clause
# Cores without an FPU: the program's own PowerPC objects (not the C
# library's) must hold no floating-point instruction. The second test runs
# the same check on a fixture that computes in floating point, and passes
# only if the check finds its instructions.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(powerpc|ppc)$" AND CMAKE_OBJDUMP)
  add_library(pivra_fpu_fixture OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/fpu/uses_float.cpp)
  set(no_fpu ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fpu/no_fpu.py)
  add_test(NAME fpu.program
    COMMAND ${no_fpu} ${CMAKE_OBJDUMP} $<TARGET_OBJECTS:pivra_core> $<TARGET_OBJECTS:pivra>)
  add_test(NAME fpu.fixture
    COMMAND ${no_fpu} --expect-fpu ${CMAKE_OBJDUMP} $<TARGET_OBJECTS:pivra_fpu_fixture>)
  set_tests_properties(fpu.program fpu.fixture PROPERTIES LABELS "fpu" TIMEOUT 60)
endif()
