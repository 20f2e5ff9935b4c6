# SPDX-License-Identifier: BSD-2-Clause
# Hostile and failing peers, load, concurrency and interrupts (the peers
# that stall or fall silent are among the time-outs, timeouts.cmake).
pivra_py_test(test_hostile hostile
  HostileTCP HostileUDP SendingPhase SequentialLoad TwoClientsAtOnce Busy InterruptTCP InterruptUDP)

# Memcheck runs the native program only: it cannot look into a program
# under qemu-user, and the sanitizer builds carry their own checks.
if(NOT CMAKE_CROSSCOMPILING AND NOT PIVRA_SANITIZE)
  pivra_py_test(test_hostile valgrind ValgrindClient ValgrindServer)
endif()
