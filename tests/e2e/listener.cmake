# SPDX-License-Identifier: BSD-2-Clause
# The listener loop of both servers, driven by a scripted peer on loopback
# (a client that falls silent is among the time-outs, timeouts.cmake).
pivra_py_test(test_listener listener TCPListener UDPListener)
