# SPDX-License-Identifier: BSD-2-Clause
# What every Debian package of the project ships besides its programs: the
# maintainer, the machine-readable copyright file and the changelog, the
# same for each package, and the server's systemd unit.

# No mailing list exists: example.org is reserved for examples (RFC 2606),
# so the field names no one's real address, and no local one either.
set(PIVRA_MAINTAINER "pivra developers <pivra-devel@example.org>")

set(PIVRA_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)

set(PIVRA_CHANGELOG ${CMAKE_BINARY_DIR}/changelog.gz)
pivra_gzip(pivra_changelog ${PIVRA_PACKAGING_DIR}/changelog ${PIVRA_CHANGELOG})

# pivra_install_package_docs(<package> [COMPONENT <component>])
# Installs the copyright file and the changelog into the package's
# documentation directory, /usr/share/doc/<package>.
function(pivra_install_package_docs package)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
  set(component)
  if(arg_COMPONENT)
    set(component COMPONENT ${arg_COMPONENT})
  endif()
  install(FILES ${PIVRA_PACKAGING_DIR}/copyright ${PIVRA_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} ${component})
endfunction()

# The README, which the unit and the manual page point to, in every
# package and archive of the program.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/pivra)

# The unit goes to <prefix>/lib/systemd/system (on Debian 12, with its merged
# /usr, the same directory as /lib/systemd/system), and names the program
# where this install puts it, which for a package is /usr/bin. The package
# installs it without enabling it. A static program is left without it:
# stdbuf line-buffers only a dynamically linked one.
if(NOT PIVRA_STATIC)
  # The 32-bit x86 program may run under a 64-bit system manager (an i386
  # package on amd64), whose own calls are the only native ones there.
  set(PIVRA_UNIT_ARCHITECTURES native)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
    set(PIVRA_UNIT_ARCHITECTURES "native x86")
  endif()
  set(PIVRA_UNIT_TEMPLATE ${PIVRA_PACKAGING_DIR}/pivra.service.in)
  set(PIVRA_UNIT ${CMAKE_BINARY_DIR}/pivra.service)
  install(CODE "
    set(PIVRA_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pivra\")
    set(PIVRA_UNIT_ARCHITECTURES \"${PIVRA_UNIT_ARCHITECTURES}\")
    configure_file(\"${PIVRA_UNIT_TEMPLATE}\" \"${PIVRA_UNIT}\" @ONLY)")
  install(FILES ${PIVRA_UNIT} DESTINATION lib/systemd/system)
  install(FILES ${PIVRA_PACKAGING_DIR}/pivra.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME pivra)
endif()
