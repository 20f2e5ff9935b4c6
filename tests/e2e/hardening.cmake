# SPDX-License-Identifier: BSD-2-Clause
# Peers that trickle, a parent that leaks descriptors, overlapping phases,
# stray signals, launch conditions, floods and a failing accept. The three
# trickle classes each wait out the 60-second limit, so each is an entry
# of its own and they run side by side.
pivra_py_test(test_hardening 22600 hostile
  TrickleTCPMessage TrickleUDPMessage TrickleTCPBlock HighDescriptors
  OverlappingPhases SignalEachThread Launch Floods AcceptFails AcceptStarved)
