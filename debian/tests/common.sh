# SPDX-License-Identifier: BSD-2-Clause
# shellcheck shell=sh
# What both tests share, sourced from them: where their files go, the wait
# for a server's port, and the check of the client's output.

work=${AUTOPKGTEST_TMP:?run by autopkgtest}

fail() {
    echo "$*" >&2
    exit 1
}

# listens <port> [<namespace>]: waits up to 30 s for a TCP listener on the
# port, while the server (pid $server) runs.
listens() {
    tries=0
    while [ -z "$(${2:+ip netns exec "$2"} ss -Hltn "sport = :$1")" ]; do
        kill -0 "$server" 2>/dev/null || fail "the server ended: $(cat "$work/server.out")"
        tries=$((tries + 1))
        [ "$tries" -le 300 ] || fail "the server never listened on port $1"
        sleep 0.1
    done
}

# stop_server: SIGINT, the server's own way to stop, and its exit awaited.
stop_server() {
    if [ -n "${server:-}" ]; then
        kill -INT "$server" 2>/dev/null || true
        wait "$server" || true
        server=
    fi
}

# check_run <protocol>: the client's output in $work/client.out is one
# series of one size that completed, and pivra-report reads it as one
# record of that protocol with both rates above zero (CSV), and as JSON.
check_run() {
    grep -qx "$1 connection established\\." "$work/client.out" || fail "no connection: $(cat "$work/client.out")"
    grep -qx 'Done\.' "$work/client.out" || fail "the series did not complete: $(cat "$work/client.out")"
    pivra-report "$work/client.out" >"$work/report.csv" || fail "pivra-report failed"
    cat "$work/report.csv"
    awk -F, -v protocol="$1" '
        NR == 1 { for (i = 1; i <= NF; i++) column[$i] = i; next }
        { records++ }
        $column["protocol"] == protocol && $column["tx_bytes_per_s"] > 0 && $column["rx_bytes_per_s"] > 0 &&
            $column["stopped_early"] == "false" { good++ }
        END { exit !(records == 1 && good == 1) }' "$work/report.csv" ||
        fail "pivra-report did not read one good $1 record"
    pivra-report --json - "$work/client.out" | grep -q "\"protocol\": \"$1\"" ||
        fail "pivra-report wrote no JSON record"
}
