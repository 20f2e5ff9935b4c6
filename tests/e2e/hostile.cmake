# SPDX-License-Identifier: BSD-2-Clause
# Hostile and failing peers, load, concurrency and interrupts. The slow
# time-out classes are separate entries so that CTest runs them in parallel.
pivra_py_test(test_hostile 22000 hostile
  HostileTCP HostileUDP SendingPhase SilentPeer StalledSender StalledReader
  SequentialLoad TwoClientsAtOnce Busy InterruptTCP InterruptUDP)

# Memcheck runs the native program only: it cannot look into a program
# under qemu-user, and the sanitizer builds carry their own checks.
if(NOT CMAKE_CROSSCOMPILING AND NOT PIVRA_SANITIZE)
  pivra_py_test(test_hostile 22400 valgrind ValgrindClient ValgrindServer)
endif()
