# SPDX-License-Identifier: BSD-2-Clause
# Figures on links shaped to 1 and 10 Mbit/s between two namespaces: port
# area 23000 (its classes run in namespaces of their own, so the i686
# preset's offset into this area collides with nothing). A class per link
# and protocol, so the runs, mostly waiting on the shaped link, go side by
# side.
pivra_py_test(test_slowlink 23000 slowlink TCPAt1Mbit TCPAt10Mbit UDPAt1Mbit UDPAt10Mbit)
