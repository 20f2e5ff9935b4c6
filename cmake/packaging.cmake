# SPDX-License-Identifier: BSD-2-Clause
# The server's systemd unit. It goes to <prefix>/lib/systemd/system (on
# Debian 12, with its merged /usr, the same directory as
# /lib/systemd/system), and names the program where this install puts it,
# which for a package is /usr/bin. The package installs it without enabling
# it (debian/rules). A static program is left without it: a board starts
# its server with the kit's init script.

# The 32-bit x86 program may run under a 64-bit system manager (an i386
# package on amd64), whose own calls are the only native ones there.
set(PIVRA_UNIT_ARCHITECTURES native)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
  set(PIVRA_UNIT_ARCHITECTURES "native x86")
endif()
set(PIVRA_UNIT_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/../packaging/pivra.service.in)
set(PIVRA_UNIT ${CMAKE_BINARY_DIR}/pivra.service)
install(CODE "
  set(PIVRA_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pivra\")
  set(PIVRA_UNIT_ARCHITECTURES \"${PIVRA_UNIT_ARCHITECTURES}\")
  configure_file(\"${PIVRA_UNIT_TEMPLATE}\" \"${PIVRA_UNIT}\" @ONLY)")
install(FILES ${PIVRA_UNIT} DESTINATION lib/systemd/system)
