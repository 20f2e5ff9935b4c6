# SPDX-License-Identifier: BSD-2-Clause
# The client against servers that hold it, scripted or whose host vanishes.
# Each class waits out the client's full minute, so each is an entry of its
# own and they run side by side; their cost starts them ahead of the short
# entries. The PowerPC preset leaves them to the other targets.
set(pivra_bounds_classes
  NeverReads StopsSending NoEndMarker NoEndMarkerFullSpeed UDPNoEcho UDPNoCount UDPNoReply
  VanishTCPTransmit VanishTCPReceive VanishUDPTransmit VanishUDPReceive)
pivra_py_test(test_client_bounds timeout ${pivra_bounds_classes})
list(TRANSFORM pivra_bounds_classes PREPEND test_client_bounds.)
set_tests_properties(${pivra_bounds_classes} PROPERTIES COST 80)
