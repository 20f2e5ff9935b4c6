# SPDX-License-Identifier: BSD-2-Clause
# The server started by the systemd unit's own command line, which names
# the program alone: the native build's, as the package installs it.
if(NOT CMAKE_CROSSCOMPILING AND NOT PIVRA_SANITIZE)
  pivra_py_test(test_service service UnitCommand)
  set_property(TEST test_service.UnitCommand APPEND PROPERTY ENVIRONMENT
    "PIVRA_UNIT_TEMPLATE=${pivra_SOURCE_DIR}/packaging/pivra.service.in")
endif()
