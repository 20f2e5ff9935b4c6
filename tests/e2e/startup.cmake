# SPDX-License-Identifier: BSD-2-Clause
# Start-up conditions: standard descriptors closed, a server with nothing
# to serve: port area 25500.
pivra_py_test(test_startup 25500 hostile ClientDescriptorsClosed ServerDescriptorsClosed NothingToServe)
