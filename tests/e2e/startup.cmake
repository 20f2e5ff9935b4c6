# SPDX-License-Identifier: BSD-2-Clause
# Start-up conditions: standard descriptors closed, a server with nothing
# to serve.
pivra_py_test(test_startup hostile ClientDescriptorsClosed ServerDescriptorsClosed NothingToServe)
