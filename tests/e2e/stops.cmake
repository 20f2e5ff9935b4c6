# SPDX-License-Identifier: BSD-2-Clause
# A server restarted right after a session, stopped in each phase of each
# protocol, and logging into a pipe or a file. The stop tables wait out
# whole phases: a class per phase, side by side, their cost starting them
# ahead of the short entries.
set(pivra_stop_classes
  StopTCPTransmit StopTCPReceive StopUDPCounting StopUDPRequest StopUDPSending)
pivra_py_test(test_stops hostile RestartAfterTCP RestartAfterUDP ServerOutput ${pivra_stop_classes})
list(TRANSFORM pivra_stop_classes PREPEND test_stops.)
set_tests_properties(${pivra_stop_classes} PROPERTIES COST 60)
