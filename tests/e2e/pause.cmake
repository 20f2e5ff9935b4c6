# SPDX-License-Identifier: BSD-2-Clause
# The server paused in each phase, on a link shaped to 10 Mbit/s, a class
# per protocol.
pivra_py_test(test_pause hostile PauseTCP PauseUDP)
set_tests_properties(test_pause.PauseTCP test_pause.PauseUDP PROPERTIES COST 60)

