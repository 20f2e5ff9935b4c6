# SPDX-License-Identifier: BSD-2-Clause
# The calls and socket options of the block streams, traced with strace.
pivra_py_test(test_trace hostile EndMarkerOptions CallsPerBlock)
