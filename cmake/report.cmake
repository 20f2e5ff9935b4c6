# SPDX-License-Identifier: BSD-2-Clause
# pivra-report, the companion program that turns saved client outputs into
# CSV, JSON and a chart: installed by `cmake --install` with the program,
# but packaged on its own (pivra-report_<version>_all.deb), since the board
# that runs pivra has no Python. Included just before include(CPack), after
# the per-target package's settings, which the second package starts from.

# The launcher finds its module in ../share/pivra-report.
install(PROGRAMS report/pivra-report DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT report)
install(FILES report/pivra_report.py DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/pivra-report COMPONENT report)

set(PIVRA_REPORT_MANPAGE ${CMAKE_CURRENT_BINARY_DIR}/pivra-report.1.gz)
set(PIVRA_REPORT_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/report/changelog.gz)
pivra_gzip(pivra_report_manpage ${CMAKE_CURRENT_SOURCE_DIR}/docs/pivra-report.1 ${PIVRA_REPORT_MANPAGE})
pivra_gzip(pivra_report_changelog ${CMAKE_CURRENT_SOURCE_DIR}/report/debian/changelog ${PIVRA_REPORT_CHANGELOG})
install(FILES ${PIVRA_REPORT_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT report)
install(FILES report/debian/copyright ${PIVRA_REPORT_CHANGELOG}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/pivra-report COMPONENT report)

# The per-target package holds the program alone: everything installed
# without a component.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")

# A second CPack configuration, CPackReportConfig.cmake, for the report
# component: `cpack --config CPackReportConfig.cmake`. Written by CPack's
# own module in a function scope, so that these settings and CPack's
# include guard stay local and the main configuration is made as before.
function(pivra_report_package)
  unset(CPack_CMake_INCLUDED)
  set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackReportConfig.cmake)
  set(CPACK_SOURCE_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackReportSourceConfig.cmake)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};report;/")
  set(CPACK_PACKAGE_NAME pivra-report)
  set(CPACK_PACKAGE_CONTACT "${PIVRA_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE all)
  # Only the chart needs matplotlib: a host that collects CSV and JSON
  # does without it and its numpy and Tk.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-matplotlib")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_STRIP_FILES OFF)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CSV, JSON and charts from saved pivra results")
  set(CPACK_PACKAGE_DESCRIPTION
    "pivra-report reads the output of one or more pivra client runs, as saved
from the terminal, and writes one record per block size per run as CSV or
JSON, or draws the transmit and receive rates against the block size as a
PNG or SVG chart, with the datagram loss of UDP runs below (which needs
python3-matplotlib). It reads captures from terminals and serial consoles,
with the error stream mixed in and several runs appended to one file; any
other line that the client does not print is rejected.")
  include(CPack)
endfunction()
pivra_report_package()
