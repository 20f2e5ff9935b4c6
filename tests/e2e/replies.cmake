# SPDX-License-Identifier: BSD-2-Clause
# What a client takes from its server: strays from a third host on both
# UDP ports, and impossible replies of scripted servers on both protocols
# (on the big-endian target too, whose client meets a byte-swapped server).
pivra_py_test(test_replies udp StraysFromAnyPort StraysFromPivraPort ImpossibleUDP)
pivra_py_test(test_replies tcp ImpossibleTCP)
set_tests_properties(test_replies.ImpossibleUDP PROPERTIES COST 60)
