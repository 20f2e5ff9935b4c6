#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the native program and runs its main job on loopback: a server in
# the background, the TCP client's default series against it, then the
# server stopped again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --demo
cmake --preset native >/dev/null
cmake --build build/native -j"$(nproc)" --target pivra

port=${PIVRA_DEMO_PORT:-18767}
build/native/pivra -s -t -p "$port" >/dev/null &
server=$!
trap 'kill -INT "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
# The server is ready once its port is listening.
for _ in $(seq 50); do
  [ -n "$(ss -Hltn "sport = :$port")" ] && break
  sleep 0.1
done
build/native/pivra -t -p "$port" 127.0.0.1
