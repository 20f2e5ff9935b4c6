# SPDX-License-Identifier: BSD-2-Clause
# pivra-report: records and chart from captured real runs, hand-made and
# faulty outputs. Native build only: the script is the same for every
# target, and the chart needs Debian's matplotlib, which serves
# /usr/bin/python3.
if(NOT CMAKE_CROSSCOMPILING AND NOT PIVRA_SANITIZE)
  pivra_e2e_classes(report_classes test_report)
  foreach(cls IN LISTS report_classes)
    pivra_e2e_test(test_report.${cls} test_report.${cls} LABELS report TIMEOUT 300 PYTHON /usr/bin/python3
      ENVIRONMENT "PIVRA=$<TARGET_FILE:pivra>" "PIVRA_EMULATOR="
                  "PIVRA_REPORT=${PROJECT_SOURCE_DIR}/report/pivra-report")
  endforeach()
endif()
