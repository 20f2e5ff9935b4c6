# SPDX-License-Identifier: BSD-2-Clause
# End-to-end tests of the TCP benchmark: one CTest entry per class, so the
# classes with six-second data phases run side by side.
pivra_py_test(test_tcp tcp
  ServerCommands
  ServerStreams
  ServerPeerClosesWhileSending
  ServerPeerResetsWhileSending
  ServerPeerVanishesWhileSending
  ClientWire
  ClientOneByteBlocks
  ClientLargestBlocks
  ClientDefaultSeries
  ClientServerLeavesAfterReceiving
  ClientServerLeavesMidSeries
  ClientServerResetsWhileReceiving
  RealPair)
