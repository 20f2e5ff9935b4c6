# SPDX-License-Identifier: BSD-2-Clause
# The time of day stepped in each phase by a preloaded test library
# (tests/preload), which exists only where the program, linked dynamically,
# runs without an emulator; a class per phase.
if(TARGET pivra_clock_step)
  set(pivra_clock_classes
    ClockStepTCPTransmit ClockStepTCPReceive ClockStepUDPTransmit ClockStepUDPReceive)
  pivra_py_test(test_clock_step clock ${pivra_clock_classes})
  list(TRANSFORM pivra_clock_classes PREPEND test_clock_step.)
  set_tests_properties(${pivra_clock_classes} PROPERTIES COST 90)
  set_property(TEST ${pivra_clock_classes} APPEND PROPERTY ENVIRONMENT
    "PIVRA_CLOCK_STEP=$<TARGET_FILE:pivra_clock_step>")
endif()
