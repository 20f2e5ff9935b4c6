# SPDX-License-Identifier: BSD-2-Clause
# A server restarted right after a session, stopped in each phase of each
# protocol, and logging into a pipe or a file. The stop tables wait out
# whole phases: a class per phase, side by side, their cost starting them
# ahead of the short entries. The output test is among the command-line
# tests, which every target runs, the static board programs included.
pivra_py_test(test_stops tcp RestartAfterTCP StopTCPTransmit StopTCPReceive)
pivra_py_test(test_stops udp RestartAfterUDP StopUDPCounting StopUDPRequest StopUDPSending)
pivra_py_test(test_stops cli ServerOutput)
set_tests_properties(test_stops.StopUDPCounting test_stops.StopUDPRequest test_stops.StopUDPSending
  PROPERTIES COST 60)
