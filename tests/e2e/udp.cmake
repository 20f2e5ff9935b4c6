# SPDX-License-Identifier: BSD-2-Clause
# UDP benchmark, each class on two hosts made of network namespaces. The
# loss-free run paces its link with a token bucket, so its datagrams never
# outrun a receiver starved of CPU and it needs no RUN_SERIAL.
pivra_py_test(test_udp udp
  UDPServerReplies UDPReceiverCounting UDPBenchNoLoss UDPClientPortTaken
  UDPOversizeBlock UDPServerWithoutReceiver UDPSeries)
