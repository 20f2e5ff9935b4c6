# SPDX-License-Identifier: BSD-2-Clause
# Command line: banner, usage, exit statuses, resolution and the ports and
# sizes the options give a client.
pivra_py_test(test_cli 20000 cli Usage Resolution Wiring)
# -h and the servers' bind address; their own area of ports, 23520.
pivra_py_test(test_cli 23520 cli LocalAddress)
# Threads that cannot be created, made to fail by a preloaded test library
# (tests/preload), which exists only where the program, linked dynamically,
# runs without an emulator; ports from 23540.
if(TARGET pivra_fail_pthread_create)
  pivra_py_test(test_cli 23540 cli ThreadFailure)
  set_property(TEST test_cli.ThreadFailure APPEND PROPERTY ENVIRONMENT
    "PIVRA_FAIL_PTHREAD_CREATE=$<TARGET_FILE:pivra_fail_pthread_create>")
endif()
