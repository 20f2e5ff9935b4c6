# SPDX-License-Identifier: BSD-2-Clause
# The server started by the systemd unit's own command line. Plain native
# build only: the unit's stdbuf preloads the host's library into the
# program, which a 32-bit, emulated or sanitized program cannot take.
if(NOT CMAKE_CROSSCOMPILING AND NOT PIVRA_SANITIZE)
  pivra_py_test(test_service service UnitCommand)
  set_property(TEST test_service.UnitCommand APPEND PROPERTY ENVIRONMENT
    "PIVRA_UNIT_TEMPLATE=${pivra_SOURCE_DIR}/packaging/pivra.service.in")
endif()
