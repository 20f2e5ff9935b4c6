# SPDX-License-Identifier: BSD-2-Clause
# A busy server turns further clients away, and ends a connection at its
# limit in all. The limit classes wait it out, side by side, in the program
# built with a limit of 150 s; their cost starts them first, as they are the
# longest entries.
pivra_py_test(test_busy hostile TurnedAwayTCP TurnedAwayUDP HalfClosed BackToBack)
if(TARGET pivra_short_limit)
  pivra_py_test(test_busy timeout ConnectionLimitTCP ConnectionLimitUDP)
  set_tests_properties(test_busy.ConnectionLimitTCP test_busy.ConnectionLimitUDP PROPERTIES
    COST 200)
  set_property(TEST test_busy.ConnectionLimitTCP test_busy.ConnectionLimitUDP APPEND PROPERTY
    ENVIRONMENT "PIVRA_SHORT_LIMIT=$<TARGET_FILE:pivra_short_limit>")
endif()
