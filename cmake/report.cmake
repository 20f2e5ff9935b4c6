# SPDX-License-Identifier: BSD-2-Clause
# pivra-report, the companion program that turns saved client outputs into
# CSV, JSON and a chart: installed by `cmake --install` with the program,
# but packaged on its own (pivra-report_<version>_all.deb, see
# debian/control), since the board that runs pivra has no Python.

# The launcher finds its module in ../share/pivra-report.
install(PROGRAMS report/pivra-report DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES report/pivra_report.py DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/pivra-report)
install(FILES docs/pivra-report.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
