# SPDX-License-Identifier: BSD-2-Clause
"""Shared fixture of the end-to-end tests: runs the real pivra binary (under
its emulator for a cross build), reads a server's output through a
pseudo-terminal as a user's terminal shows it, speaks raw control messages
as a scripted peer, and builds two-host networks out of namespaces.

One module per concern: process (the processes and their output), peers
(scripted peers on either side of the protocol), texts (the program's own
texts and result lines), netns (ports and network namespaces), links (shaped
links and the runs on them), checks (one program against another), table
(a class per row of a table of cases). Every name
a test uses is here too, so that `from pivra_test import ...` and
`import pivra_test as pt` serve.
"""
from .checks import PairCase, datagrams_for_rate, server_text  # noqa: F401
from .links import (HEADERS, MTU, SHAPED_RATE, SHAPED_SIZE, ShapedServer, drops, figures, kbytes,  # noqa: F401
                    payload_rate, phase_begun, shaped_hosts)
from .netns import (CLONE_NEWNET, IN_CI, PORT, Dropped, JoinedHost, Ports, ThirdHost, TwoHosts, inside,  # noqa: F401
                    netns_prefix, require_root, tcp_receiving, tcp_send_queue, tcp_states, udp_counters)
from .peers import (CLOSED, CMD_C2S, CMD_QUIT, CMD_RES, CMD_S2C, RESET, BlockReader, Peer,  # noqa: F401
                    ScriptedListener, ScriptedServer, blocks, count, count_until, drain, drop, ending,
                    message, recv_exact, send_all, tcp_exchange, udp_exchange, until_closed, wait_for_receiver)
from .process import (BINARY, EMULATOR, Collector, ErrorTally, Process, ServerTest, command, fill_pipe,  # noqa: F401
                      fd_count, maps_library, program_pid, rss_kb, run, run_client, run_held_back, start_server,
                      traced, traced_calls, wait_count)
from .texts import (ACCEPTED, ATTRIBUTION, BANNER, CONNECTED, DONE, IDLE, LISTENING, RESET_REPORT, TCP_ACCEPTED,  # noqa: F401
                    TCP_LISTENING, TIMED_OUT, UDP_ACCEPTED, UDP_LISTENING, VERSION, Result, label, loss, rate_bytes,
                    NO_FIGURE, TX_ONLY, receiving, report_records, result_line, result_lines, sending, single_result)
from .table import case_classes  # noqa: F401
