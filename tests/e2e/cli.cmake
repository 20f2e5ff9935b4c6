# SPDX-License-Identifier: BSD-2-Clause
# Command line: banner, usage, exit statuses, resolution and the ports and
# sizes the options give a client.
pivra_py_test(test_cli 20000 cli Usage Resolution Wiring)
