# SPDX-License-Identifier: BSD-2-Clause
# The servers' one-minute idle time-out against peers that fall silent,
# stall, stop reading or trickle, on both listeners. Each class waits out
# the minute, so each is an entry of its own and they run side by side;
# the PowerPC preset leaves them to the other targets.
pivra_py_test(test_timeouts timeout
  SilentPeer StalledSender StalledReader TrickleTCPMessage TrickleUDPMessage TrickleTCPBlock
  TCPSilentClient UDPSilentClient)
