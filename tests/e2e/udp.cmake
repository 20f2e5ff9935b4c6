# SPDX-License-Identifier: BSD-2-Clause
# UDP benchmark, each class on two hosts made of network namespaces. The
# loss-free run paces its link with a token bucket, so its datagrams never
# outrun a receiver starved of CPU and it needs no RUN_SERIAL.
pivra_py_test(test_udp 21000 udp
  UDPServerReplies UDPReceiverCounting UDPBenchNoLoss UDPClientPortTaken
  UDPOversizeBlock UDPServerWithoutReceiver)
# A real client's series of two sizes; its own area of ports, 23500.
pivra_py_test(test_udp 23500 udp UDPSeries)
