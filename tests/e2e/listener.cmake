# SPDX-License-Identifier: BSD-2-Clause
# The listener loop of both servers, driven by a scripted peer on loopback.
# The silent-client classes wait out a 60-second time-out, so each is a
# class of its own and runs beside the others.
pivra_py_test(test_listener 20100 listener
  TCPListener UDPListener TCPSilentClient UDPSilentClient)
