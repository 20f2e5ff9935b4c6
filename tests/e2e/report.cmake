# SPDX-License-Identifier: BSD-2-Clause
# pivra-report: records and chart from captured real runs, hand-made and
# faulty outputs. Native build only: the script is the same for every
# target, and the chart needs Debian's matplotlib, which serves
# /usr/bin/python3. Port area 24000 (to 24499), 20 ports per class.
if(NOT CMAKE_CROSSCOMPILING AND NOT PIVRA_SANITIZE)
  set(index 0)
  foreach(cls IN ITEMS RealRuns Captures HandMade Faulty)
    math(EXPR port "24000 + ${PIVRA_PORT_OFFSET} + 20 * ${index}")
    add_test(NAME test_report.${cls}
      COMMAND /usr/bin/python3 -m unittest -v test_report.${cls}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
    set_tests_properties(test_report.${cls} PROPERTIES
      LABELS "report"
      TIMEOUT 300
      ENVIRONMENT "PIVRA=$<TARGET_FILE:pivra>;PIVRA_EMULATOR=;PIVRA_PORT=${port};PIVRA_REPORT=${PROJECT_SOURCE_DIR}/report/pivra-report;PYTHONDONTWRITEBYTECODE=1")
    math(EXPR index "${index} + 1")
  endforeach()
endif()
