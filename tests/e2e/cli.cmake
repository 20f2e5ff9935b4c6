# SPDX-License-Identifier: BSD-2-Clause
# Command line: banner, usage, exit statuses, resolution and the ports and
# sizes the options give a client.
pivra_py_test(test_cli cli Usage Resolution Wiring LocalAddress)
# Threads that cannot be created, made to fail by a preloaded test library
# (tests/preload), which exists only where the program, linked dynamically,
# runs without an emulator.
if(TARGET pivra_fail_pthread_create)
  pivra_py_test(test_cli cli ThreadFailure)
  set_property(TEST test_cli.ThreadFailure APPEND PROPERTY ENVIRONMENT
    "PIVRA_FAIL_PTHREAD_CREATE=$<TARGET_FILE:pivra_fail_pthread_create>")
endif()
