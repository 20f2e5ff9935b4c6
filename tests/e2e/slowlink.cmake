# SPDX-License-Identifier: BSD-2-Clause
# Figures on links shaped to 1 and 10 Mbit/s between two namespaces. A class per link
# and protocol, so the runs, which mostly wait on the shaped link, go side
# by side; in CI each link runs one block size.
#
# Registered for every preset, the PowerPC one (under qemu-user) and the
# sanitizer builds included: at these rates the client makes about a
# thousand calls a second, so each class took the same 14-35 s on all of
# them, and the figures were within 1% of the link's on each.
pivra_py_test(test_slowlink slowlink TCPAt1Mbit TCPAt10Mbit UDPAt1Mbit UDPAt10Mbit TCPEndMarkerAt1Mbit)
