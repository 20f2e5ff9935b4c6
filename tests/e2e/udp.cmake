# UDP benchmark, each class on two hosts made of network namespaces.
pivra_py_test(test_udp 21000 udp
  UDPServerReplies UDPReceiverCounting UDPBenchNoLoss UDPClientPortTaken
  UDPOversizeBlock UDPServerWithoutReceiver)
