#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# What the README says about slow and long paths, measured between a client
# and a server at full speed (veth) behind a router, in network namespaces
# of its own (198.18.0.0/15). First the window that one TCP stream gets
# from the 128 KiB socket buffers (the receiver's advertised window, which
# bounds the rate to a window per round trip). Then UDP: the router's links
# carry KBIT kbit/s (default 10000) with a switch-sized queue; pivra sends
# unpaced, so the router drops nearly everything, and a deep tbf queue on
# both hosts' outgoing side, a little below the path's rate, paces the
# sender, and the loss goes. Runs as root, about 3 minutes.
# Usage: bench/slow_paths.sh [path/to/pivra] [kbit]
set -euo pipefail
pivra=$(realpath "${1:-build/native/pivra}")
kbit=${2:-10000}
tag=up$$
c=${tag}c r=${tag}r s=${tag}s
cleanup() {
  [ -n "${server:-}" ] && kill -INT "$server" 2>/dev/null && wait "$server" 2>/dev/null
  for ns in "$c" "$r" "$s"; do ip netns del "$ns" 2>/dev/null || true; done
}
trap cleanup EXIT
for ns in "$c" "$r" "$s"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
ip link add "${tag}a" type veth peer name "${tag}b"
ip link add "${tag}x" type veth peer name "${tag}y"
ip link set "${tag}a" netns "$c"; ip link set "${tag}b" netns "$r"
ip link set "${tag}x" netns "$r"; ip link set "${tag}y" netns "$s"
ip -n "$c" addr add 198.18.1.2/30 dev "${tag}a"; ip -n "$r" addr add 198.18.1.1/30 dev "${tag}b"
ip -n "$r" addr add 198.18.2.1/30 dev "${tag}x"; ip -n "$s" addr add 198.18.2.2/30 dev "${tag}y"
ip -n "$c" link set "${tag}a" up; ip -n "$r" link set "${tag}b" up
ip -n "$r" link set "${tag}x" up; ip -n "$s" link set "${tag}y" up
ip -n "$c" route add default via 198.18.1.1
ip -n "$s" route add default via 198.18.2.1
ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1

ip netns exec "$s" "$pivra" -s >/dev/null 2>&1 &
server=$!
for _ in $(seq 100); do
  ip netns exec "$s" ss -Hlun 'sport = :18768' | grep -q . &&
    ip netns exec "$s" ss -Hltn 'sport = :18767' | grep -q . && break
  sleep 0.1
done

measure() {
  local what=$1 protocol=$2 size; shift 2
  for size in "$@"; do
    printf '%-36s %s -b %-5s ' "$what" "$protocol" "$size"
    timeout 120 ip netns exec "$c" "$pivra" "$protocol" -b "$size" 198.18.2.2 | grep '^Packet size'
  done
}
# The window the server's TCP advertises to the client, in mid-phase.
ip netns exec "$c" "$pivra" -t -b 32k 198.18.2.2 >/dev/null &
client=$!
sleep 3
window=$(ip netns exec "$c" ss -Htin dst 198.18.2.2 | grep -o 'snd_wnd:[0-9]*' | head -n1 | cut -d: -f2)
wait "$client"
echo "TCP window advertised: $window bytes; one stream carries at most:"
for rtt in 20 100; do
  echo "  $rtt ms round trip: $(( window * 1000 / rtt / 1000 )) kB/s ($(( window * 8 * 1000 / rtt / 1000000 )) Mbit/s)"
done

# The bottleneck: the router's links, with about 20 ms of queue.
tc -n "$r" qdisc add dev "${tag}b" root tbf rate "${kbit}kbit" burst 4096 latency 20ms
tc -n "$r" qdisc add dev "${tag}x" root tbf rate "${kbit}kbit" burst 4096 latency 20ms
measure "unpaced, ${kbit} kbit/s router:" -u 1400 8k
# The unpaced run leaves the receivers' reassembly memory full of
# datagrams that lost a fragment, for as long as they wait for it
# (ipfrag_time, 30 s): a run in that time loses more.
ip netns exec "$s" nstat -az IpReasmFails | tail -n +2
sleep "$(( $(cat /proc/sys/net/ipv4/ipfrag_time) + 1 ))"
# The remedy: each host's own queue, deep, at 95 % of the path's rate, a
# margin for the path's own timing.
host=$(( kbit * 95 / 100 ))kbit
tc -n "$c" qdisc add dev "${tag}a" root tbf rate "$host" burst 4096 latency 10s
tc -n "$s" qdisc add dev "${tag}y" root tbf rate "$host" burst 4096 latency 10s
measure "paced by tbf ($host) on both hosts:" -u 1400 8k 32k

