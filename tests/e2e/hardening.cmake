# SPDX-License-Identifier: BSD-2-Clause
# Peers that trickle, a parent that leaks descriptors, overlapping phases,
# stray signals, launch conditions, floods and a failing accept (the
# trickling peers are among the time-outs, timeouts.cmake).
pivra_py_test(test_hardening hostile
  HighDescriptors OverlappingPhases SignalEachThread Launch Floods AcceptFails AcceptStarved)
